#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "work/mining_work.h"

// Where the search of each recent job stands, so that a job the pool sends
// again (on the same connection or a new one with the same extranonce1) goes
// on with headers and nonces not yet tried: no share is ever found twice.
//
// A header is one extranonce2 value and one block version. Headers are taken
// in order: the version bits the pool lets the miner roll first, then the
// next extranonce2.
class WorkLedger {
public:
    static constexpr size_t max_jobs = 64;
    static constexpr size_t max_headers_per_job = 4096;
    static constexpr uint64_t nonces_per_header = uint64_t(1) << 32;

    struct Header {
        uint64_t xnonce2 = 0;
        uint32_t version = 0;
        // The rolling mask the version was chosen under.
        uint32_t mask = 0;
        uint64_t next_nonce = 0;
    };

    // The header to mine for this job under this mask: the one begun last if
    // its version fits the mask and nonces are left, else the next header
    // never begun. Nothing when the job's work is spent.
    std::optional<Header> next_header(const MiningWork& job, uint32_t mask);

    // Every nonce below next_nonce of the job's current header is spent.
    void record_progress(const MiningWork& job, uint64_t next_nonce);

private:
    struct JobRecord {
        std::set<std::pair<uint64_t, uint32_t>> begun;
        std::optional<Header> current;
        // Position of the current header in the order: extranonce2 value and
        // index of the version inside the mask.
        uint64_t version_index = 0;
    };

    JobRecord& record_for(const MiningWork& job);
    static std::optional<Header> first_unbegun(const JobRecord& record, const MiningWork& job,
                                               uint32_t mask, uint64_t& version_index);

    std::map<std::string, JobRecord> _jobs;
    // Oldest first; the oldest record goes when a new job would exceed max_jobs.
    std::deque<std::string> _order;
};

// The version whose rolled bits are index deposited into the mask bits, on
// top of the job's own: index 0 is the job's version.
uint32_t rolled_version(uint32_t job_version, uint32_t mask, uint64_t index);
