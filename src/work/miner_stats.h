#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "work/share_verdict.h"
#include "work/event_log.h"
#include "work/hashrate_history.h"
#include "work/rate_window.h"

// Blocks: in solo mode every block found, in pool mode every share that also
// met the network's target (a block candidate).
struct BlockCounts {
    uint64_t found = 0;
    uint64_t submitted = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t stale = 0;  // the tip moved on before the node took it
};
enum class BlockEvent { found, submitted, accepted, rejected, stale };

// Which reasons pause the hashing, for labels that stay the same while the
// figures in the reasons' texts move.
struct PauseKinds {
    bool temperature = false;
    bool battery = false;
    bool on_demand = false;
};

// The figures of one run, as the summary line, the quiet console and the
// status API report them. MinerStats keeps them and hands out copies taken
// in one piece, so that the figures agree with each other.
struct MinerStatsSnapshot {
    double uptime_s = 0;
    std::string engine;
    int engine_shape = 1;
    // Nonces a second one core's SHA unit allows with the engine; 0: it
    // has none.
    double sha_unit_limit = 0;
    unsigned threads = 0;

    uint64_t hashes = 0;
    double hashrate = 0;  // H/s over the last minute (less right after start)
    double hashrate_average = 0;

    uint64_t shares_found = 0;
    uint64_t shares_sent = 0;
    uint64_t shares_accepted = 0;
    uint64_t shares_rejected = 0;
    uint64_t shares_stale = 0;
    // Sent, but the pool never answered in time.
    uint64_t shares_unanswered = 0;
    // Found, but over the pace the miner checks and sends them at.
    uint64_t shares_dropped = 0;
    double accepted_difficulty_sum = 0;
    double best_share_difficulty = 0;  // 0 until a share is found

    double pool_difficulty = 0;     // 0 until the pool sets one
    double network_difficulty = 0;  // 0 until a job arrives

    std::string pool_url;
    // The protocol the pool in use speaks ("stratum-v1", "stratum-v2");
    // empty until the first connection.
    std::string pool_protocol;
    bool pool_connected = false;
    double pool_connected_s = 0;  // time on the current connection

    std::string job_id;  // empty until a job arrives
    double job_age_s = 0;

    BlockCounts blocks;
    // Rejections by the pool's reason, in the order first seen.
    std::vector<std::pair<std::string, uint64_t>> reject_reasons;
    size_t pool_index = 0;  // in the list as given, from 0
    uint64_t pool_switches = 0;
    // Solo: the template's height and the blocks found (their hashes, the latest last).
    uint32_t node_height = 0;
    std::vector<std::string> block_hashes;

    // While paused the rates above and per thread are 0; the reasons say
    // why ("86 °C ≥ 85 °C", "on battery", "until 14:30", "on demand").
    bool paused = false;
    std::vector<std::string> pause_reasons;
    PauseKinds pause_kinds;
    // H/s of each hashing thread over the last minute, the caller's first.
    std::vector<double> thread_hashrates;
    // The hottest CPU sensor; unset without one.
    std::optional<double> temperature_c;
    // The CPU packages' draw and what it comes to; unset where the energy
    // counters cannot be read (the costs also without a price, and the
    // energy per share before the first accepted share).
    std::optional<double> power_w;
    double energy_j = 0;  // used by the packages since the run started
    std::optional<double> energy_per_share_j;
    std::optional<double> cost_per_day;
    std::optional<double> cost_per_block;  // at the current rate
};

// The hash rate of one thread against one core's SHA unit limit (assumes a
// core for each thread); 0 for an engine without a SHA unit.
double sha_unit_fraction(const MinerStatsSnapshot& s);

// Thread-safe counters of one run. The mining thread adds hashes once per
// scanned chunk; the network thread records connections, jobs and verdicts;
// any thread takes snapshots. Every call takes one short lock and does no I/O.
class MinerStats {
public:
    using Clock = std::chrono::steady_clock;

    MinerStats(std::string engine, unsigned threads, Clock::time_point start = Clock::now());

    void set_engine_shape(int shape, double sha_unit_limit);
    void add_hashes(uint64_t count, Clock::time_point now = Clock::now());
    // The same, with what each hashing thread hashed (in all a little more
    // than count when a find cut a chunk short and its rest is hashed again).
    void add_hashes(uint64_t count, std::span<const uint64_t> per_thread, Clock::time_point now = Clock::now());

    // Empty reasons: not paused.
    void set_pause(std::vector<std::string> reasons, PauseKinds kinds);
    void set_temperature(std::optional<double> celsius);
    // The packages' draw now, and the energy used since the last call.
    void set_power(std::optional<double> watts);
    void add_energy(double joules);
    // Per kWh, in the user's currency.
    void set_power_price(double per_kwh);

    // A share met the pool's target; difficulty is what its hash reached.
    void share_found(double difficulty);
    void share_sent();
    // Records the pool's verdict (accepted carries the pool difficulty the
    // share was sent at) and returns it with the counts it makes, for the
    // console's line; one lock, so concurrent verdicts count apart.
    ShareVerdict record_verdict(bool accepted, double pool_difficulty, std::string job_id, std::string reason);
    // A share found for a job the pool had already replaced, not sent.
    void share_stale();
    void shares_unanswered(uint64_t count);
    void shares_dropped(uint64_t count);

    void set_pool_difficulty(double difficulty);
    void job_arrived(std::string job_id, uint32_t nbits, Clock::time_point now = Clock::now());
    void pool_connected(std::string url, Clock::time_point now = Clock::now());
    void set_pool_protocol(std::string protocol);
    void pool_disconnected();
    void count_block(BlockEvent event);
    // The session moved to pool index (from 0) of the list.
    void pool_switched(size_t index, const std::string& url);
    // Input from the pool or node that was refused, in a few words.
    void input_refused(std::string_view what);
    // Solo: a template at this height is mined; a block was found and goes to the node.
    void template_at_height(uint32_t height);
    void block_found(const std::string& hash, uint32_t height);

    MinerStatsSnapshot snapshot(Clock::time_point now = Clock::now()) const;

    // Wall-clock seconds since the epoch at a point of this run.
    int64_t unix_seconds(Clock::time_point when = Clock::now()) const;
    // The dashboard's event list and charts, each with a lock of its own.
    const EventLog& events() const { return _events; }
    HashrateHistory& history() { return _history; }
    const HashrateHistory& history() const { return _history; }

    // A pool's reasons are bounded: cut, and counted under a few keys.
    static constexpr size_t max_reason_keys = 16;
    static constexpr size_t max_reason_length = 64;
    static constexpr size_t max_block_hashes = 100;

private:
    int64_t second_of_run(Clock::time_point when) const;
    double last_minute_rate(const RateWindow& window, Clock::time_point now) const;
    void add_costs(MinerStatsSnapshot& s) const;
    void count_reason(const std::string& reason);

    const Clock::time_point _start;
    const int64_t _start_unix_ms;
    EventLog _events;
    HashrateHistory _history;

    mutable std::mutex _mutex;
    // The figures kept as they are reported; snapshot() adds the times and
    // rates, which depend on when it is taken.
    MinerStatsSnapshot _figures;
    RateWindow _rate;
    std::vector<RateWindow> _thread_rates;
    std::optional<double> _power_price;
    std::optional<Clock::time_point> _connected_since;
    Clock::time_point _job_arrived{};
};
