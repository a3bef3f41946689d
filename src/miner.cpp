/*
 * Runs the mining thread: it takes a job from the client, scans its header nonce by nonce in
 * chunks, and submits the shares it finds. The two flags are the way in for the network thread,
 * which only raises them; the mining loop reads them between chunks, so a signal waits at most one
 * chunk. The header, its prepared scan form and the target belong to the mining thread alone, and
 * the scan form has to be rebuilt whenever the header's job or extranonce2 changes.
 */
#include "miner.h"

#include <cassert>
#include <iostream>
#include <sstream>

#include "log_text.h"
#include "sha256.h"
#include "share_target.h"

std::atomic<bool> get_new_work{false};
std::atomic<bool> set_difficulty{false};

// A job that does not ask for clean jobs raises no flag. The loop then finds it through
// work_available, after a share or at the end of the nonce space.
void on_new_work(bool clean_jobs) {
    if (!clean_jobs)
        return;
    log_line(std::cout, "[on_new_work] Sending signal to restart miner");
    get_new_work = true;
}

// The value is dropped here because update_target asks the client for the difficulty itself.
void on_new_difficulty(double) { set_difficulty = true; }

namespace {

using stratum_v1::MiningWork;
using stratum_v1::StratumClient;
using Clock = std::chrono::steady_clock;

constexpr uint64_t nonce_space = uint64_t(1) << 32;
constexpr uint64_t stats_every = 100000;

// Keeps each chunk of work to a few milliseconds, so restart signals and
// difficulty changes are seen quickly whatever the engine's speed.
class ChunkSizer {
public:
    uint32_t size() const { return _size; }
    // The size stays a power of two from 64 to 2^26. Doubling below 2 ms and halving above 8 ms
    // both aim near 4 ms, so a steady engine does not flip between two sizes.
    void record(uint32_t scanned, Clock::duration took) {
        // A chunk trimmed below the current size leaves it unchanged. With count-based statistics
        // no chunk passes 100000 nonces, so growth ends at 131072.
        if (scanned < _size)
            return;
        if (took < std::chrono::milliseconds(2) && _size < (1u << 26))
            _size *= 2;
        else if (took > std::chrono::milliseconds(8) && _size > 64)
            _size /= 2;
    }

private:
    uint32_t _size = 4096;
};

class MiningLoop {
public:
    // The engine pointer is dereferenced here, so the caller has to set it; its default is null.
    MiningLoop(std::shared_ptr<StratumClient> client, const MinerSettings& settings)
        : _client(std::move(client)), _settings(settings), _scanner(*settings.engine, settings.threads) {}

    [[noreturn]] void run() {
        for (;;) {
            // get_work also fills in _session, which report_share later hands back with each share
            // of this job.
            MiningWork job = _client->get_work(&_session);
            mine(job);
        }
    }

private:
    void mine(MiningWork& job);
    void load_header(const MiningWork& job);
    void update_target() { diff_to_target(_target, _client->get_difficulty()); }
    uint32_t next_chunk_size(uint64_t nonce) const;
    void count_hashes(uint64_t tested);
    void print_statistics() const;
    void report_share(const MiningWork& job, uint32_t nonce);
    bool roll_extranonce2(MiningWork& job);

    std::shared_ptr<StratumClient> _client;
    MinerSettings _settings;
    NonceScanner _scanner;
    ChunkSizer _chunks;

    const Clock::time_point _start = Clock::now();
    Clock::time_point _last_stats = _start;
    uint64_t hash_count = 0;
    uint64_t valid_count = 0;
    // The pool connection the current job came from.
    uint64_t _session = 0;

    BitcoinBlockHeader _header;
    ScanJob _scan_job{};
    uint32_t _target[8] = {};
};

void MiningLoop::load_header(const MiningWork& job) {
    _header = job.generate_header_template();
    prepare_scan_job(_header.header_bytes(), _scan_job);
}

// Chunks end where a count-based statistics line is due, so it is printed
// with exactly that count and before any later share.
uint32_t MiningLoop::next_chunk_size(uint64_t nonce) const {
    // The chunk size is per thread, so it is multiplied by the thread count, in 64 bits to avoid
    // overflow. The second bound stops the scan at the end of the nonce space.
    uint64_t size = std::min<uint64_t>(_chunks.size() * uint64_t(_scanner.threads()), nonce_space - nonce);
    if (_settings.stats_interval.count() == 0) {
        // Lines are due at counts 1, 100001, 200001 and so on. At count 0 the next is 1, so the
        // first chunk is a single nonce; at count 1 it is 100001, which allows up to 100000 more.
        const uint64_t next_stats = hash_count / stats_every * stats_every + 1;
        const uint64_t due = next_stats > hash_count ? next_stats : next_stats + stats_every;
        size = std::min(size, due - hash_count);
    }
    return uint32_t(size);
}

void MiningLoop::count_hashes(uint64_t tested) {
    hash_count += tested;
    if (_settings.stats_interval.count() == 0) {
        // This exact test works only because next_chunk_size never lets a chunk run past a due
        // count. A scan that stops early at a share lands before it, and the next chunk is
        // measured from there.
        if (hash_count % stats_every == 1)
            print_statistics();
        return;
    }
    if (Clock::now() - _last_stats >= _settings.stats_interval) {
        _last_stats = Clock::now();
        print_statistics();
    }
}

void MiningLoop::print_statistics() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - _start).count();
    // Read once, so that both figures derived from it in the line agree.
    const uint64_t accepted_count = _client->accepted_shares();
    std::ostringstream line;
    line << "[mining_thread] hash_count: " << hash_count << " (" << double(hash_count) / seconds
         << " H/s) valid_count: " << valid_count << " accepted_count: " << accepted_count
         << " invalid_count: " << valid_count - accepted_count;
    log_line(std::cout, line.str());
}

// Hashes the header again with the found nonce, since the scan yields only the nonce while the log
// needs the digest. It has to run before _target changes, or the assertion would compare the share
// with a target it was not scanned for.
void MiningLoop::report_share(const MiningWork& job, uint32_t nonce) {
    _header.set_nonce(nonce);
    uint8_t hash[32];
    sha256_double(_header.header_bytes(), 80, hash);
    uint32_t words[8];
    digest_to_words(hash, words);
    // The engine was checked against the reference at start; it must agree.
    assert(fulltest(words, _target));

    _client->mining_submit(job, nonce, _session);
    ++valid_count;
    std::ostringstream header_line;
    header_line << "\tHeader:\t" << _header;
    log_line(std::cout, "[mining_thread] Found valid share!");
    log_line(std::cout, header_line.str());
    log_line(std::cout, "\tHash:\t" + MiningWork::bin2hex(hash, 32));
}

// After the whole nonce space: the next extranonce2 gives a fresh header.
// Not possible without extranonce2 bytes, or once the counter wraps.
bool MiningLoop::roll_extranonce2(MiningWork& job) {
    const std::string before = job.get_xnonce2();
    if (before.empty())
        return false;
    job.increment_xnonce2();
    // The counter starts at zero, so being back at zero means that every value was used. With one
    // byte, "ff" is followed by "00" and the job ends after 256 headers. The string counts hex
    // digits, two per byte.
    if (job.get_xnonce2() == std::string(before.size(), '0'))
        return false;
    load_header(job);
    return true;
}

void MiningLoop::mine(MiningWork& job) {
    load_header(job);
    update_target();
    get_new_work = false;
    log_line(std::cout, "[mining_thread] Starting new job");

    // Held in 64 bits so that 2^32, one past the last nonce, can be told from 0. A share at nonce
    // 4294967295 moves it exactly there.
    uint64_t nonce = 0;
    for (;;) {
        if (set_difficulty) {
            update_target();
            set_difficulty = false;
        }
        const uint32_t size = next_chunk_size(nonce);
        const Clock::time_point began = Clock::now();
        const ScanOutcome outcome = _scanner.scan(_scan_job, _target, uint32_t(nonce), size);
        _chunks.record(size, Clock::now() - began);
        count_hashes(outcome.tested);

        if (outcome.found) {
            report_share(job, outcome.nonce);
            // Scanning resumes just after the share, not after the chunk, because the rest of the
            // chunk may hold further shares.
            nonce = uint64_t(outcome.nonce) + 1;
            // A share does not end the job, but a waiting job takes over.
            if (_client->work_available())
                break;
        } else {
            nonce += size;
        }
        if (nonce == nonce_space) {
            // A waiting job is preferred to more extranonce2 values of this one. When neither
            // exists, the job is finished and run asks the client again.
            if (_client->work_available() || !roll_extranonce2(job))
                break;
            nonce = 0;
        }
        if (get_new_work)
            break;
    }
    if (get_new_work)
        log_line(std::cout, "[mining_thread] Stopped early to get new work");
}

}  // namespace

void mining_thread(std::shared_ptr<StratumClient> client, MinerSettings settings) {
    MiningLoop loop(std::move(client), settings);
    loop.run();
}
