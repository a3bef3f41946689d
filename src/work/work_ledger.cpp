/*
 * Hands out headers to mine for each remembered job and records how far each got. next_header
 * continues the current header or begins another, which goes into the job's begun set;
 * record_progress then moves its nonce forward, so it needs a next_header call for that job first.
 */
#include "work/work_ledger.h"

#include <bit>
#include <cassert>


// Walks the mask from its lowest set bit, using one index bit for each: under mask 0xA, index 1
// flips bit 1, index 2 flips bit 3 and index 3 flips both.
uint32_t rolled_version(uint32_t job_version, uint32_t mask, uint64_t index) {
    uint32_t bits = 0;
    for (uint32_t rest = mask; rest != 0 && index != 0; rest &= rest - 1, index >>= 1)
        if (index & 1)
            bits |= rest & (~rest + 1);
    return job_version ^ bits;
}

WorkLedger::JobRecord& WorkLedger::record_for(const MiningWork& job) {
    const auto found = _jobs.find(job.identity());
    if (found != _jobs.end())
        return found->second;
    // The order is that of first sight: asking for a known job again does not move it back in the
    // queue.
    if (_jobs.size() >= max_jobs) {
        _jobs.erase(_order.front());
        _order.pop_front();
    }
    _order.push_back(job.identity());
    return _jobs[job.identity()];
}

std::optional<WorkLedger::Header> WorkLedger::first_unbegun(const JobRecord& record, const MiningWork& job,
                                                            uint32_t mask, uint64_t& version_index) {
    const uint64_t versions = uint64_t(1) << std::popcount(mask);
    uint64_t xnonce2 = 0;
    uint64_t index = 0;
    if (record.current) {
        xnonce2 = record.current->xnonce2;
        // Under another mask the indexes mean other versions: the begun set
        // alone tells which are left.
        index = record.current->mask == mask ? record.version_index + 1 : 0;
    }
    for (; xnonce2 < job.xnonce2_values(); ++xnonce2, index = 0) {
        for (; index < versions; ++index) {
            const uint32_t version = rolled_version(job.version(), mask, index);
            // Looks up the version itself rather than its index, since two masks can produce the
            // same version at different indexes.
            if (!record.begun.count({xnonce2, version})) {
                version_index = index;
                return Header{xnonce2, version, mask, 0};
            }
        }
    }
    return std::nullopt;
}

std::optional<WorkLedger::Header> WorkLedger::next_header(const MiningWork& job, uint32_t mask) {
    JobRecord& record = record_for(job);
    if (record.current) {
        // Bits outside the mask must equal the job's: with mask 0x6, a version that differs from
        // the job's in bit 3 does not fit.
        const bool fits_mask = (record.current->version & ~mask) == (job.version() & ~mask);
        if (fits_mask && record.current->next_nonce < nonces_per_header)
            return record.current;
    }
    // Tested after the current header, so a job at its limit can still finish the one it has
    // begun.
    if (record.begun.size() >= max_headers_per_job)
        return std::nullopt;
    uint64_t version_index = 0;
    const std::optional<Header> header = first_unbegun(record, job, mask, version_index);
    if (!header)
        return std::nullopt;
    record.begun.insert({header->xnonce2, header->version});
    record.current = header;
    record.version_index = version_index;
    return header;
}

void WorkLedger::record_progress(const MiningWork& job, uint64_t next_nonce) {
    JobRecord& record = record_for(job);
    // The value 2^32 is allowed and marks a header with no nonces left, which is why it takes 64
    // bits.
    assert(record.current && next_nonce >= record.current->next_nonce && next_nonce <= nonces_per_header);
    record.current->next_nonce = next_nonce;
}
