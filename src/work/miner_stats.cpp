/*
 * Collects the counts of a mining run and turns them into a consistent copy on request. Setters
 * and counters change _figures under _mutex, while hashes also go into windows keyed by seconds
 * since the start. snapshot() copies _figures under the same lock, then fills in what depends on
 * the moment: uptime, rates, ages and costs. Events and the hashrate history are written outside
 * _mutex, as they have locks of their own, so a snapshot can differ slightly from them.
 */
#include "work/miner_stats.h"

#include <algorithm>

#include "base/console.h"
#include "base/log_text.h"
#include "chain/difficulty.h"

namespace {

// Clamped at 0 because a caller may take now before it waits for the lock, and a connection or job
// recorded meanwhile is then later than now.
double seconds_between(MinerStats::Clock::time_point from, MinerStats::Clock::time_point to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const std::string other_reasons = "(other reasons)";

}  // namespace

// Dates the steady-clock start by subtracting the time elapsed since it from the wall clock, so a
// start in the past works too. Later dates add steady time to this one, so a change of the system
// clock during the run does not move them.
MinerStats::MinerStats(std::string engine, unsigned threads, Clock::time_point start)
    : _start(start),
      _start_unix_ms(unix_ms_now() -
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) {
    _figures.engine = std::move(engine);
    _figures.threads = threads;
    _thread_rates.resize(threads);
}

// Adds in milliseconds before dividing: a start at 10.700 s and 400 ms of run give 11100 ms, so
// second 11, where whole seconds alone would give 10. Needs no lock, as it reads only constants.
int64_t MinerStats::unix_seconds(Clock::time_point when) const {
    return (_start_unix_ms + std::chrono::duration_cast<std::chrono::milliseconds>(when - _start).count()) / 1000;
}

int64_t MinerStats::second_of_run(Clock::time_point when) const {
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(when - _start).count());
}

void MinerStats::set_engine_shape(int shape, double sha_unit_limit) {
    std::lock_guard lock(_mutex);
    _figures.engine_shape = shape;
    _figures.sha_unit_limit = sha_unit_limit;
}

// 40 MH/s from 4 threads at a limit of 20 MH/s gives 10 / 20 = 0.5.
double sha_unit_fraction(const MinerStatsSnapshot& s) {
    if (s.sha_unit_limit <= 0 || s.threads == 0)
        return 0;
    return s.hashrate / s.threads / s.sha_unit_limit;
}

void MinerStats::add_hashes(uint64_t count, Clock::time_point now) {
    const int64_t second = second_of_run(now);
    _history.add(unix_seconds(now), count);
    std::lock_guard lock(_mutex);
    _figures.hashes += count;
    _rate.add(second, count);
}

// Only count goes into the total; per_thread feeds the thread windows alone. The call to the first
// overload must stay outside the lock, since it takes the same non-recursive mutex; a snapshot may
// fall between the two.
void MinerStats::add_hashes(uint64_t count, std::span<const uint64_t> per_thread, Clock::time_point now) {
    add_hashes(count, now);
    const int64_t second = second_of_run(now);
    std::lock_guard lock(_mutex);
    // Grows when more threads report than the constructor was told of, and never shrinks, so the
    // index below stays in range.
    if (_thread_rates.size() < per_thread.size())
        _thread_rates.resize(per_thread.size());
    for (size_t thread = 0; thread < per_thread.size(); ++thread)
        _thread_rates[thread].add(second, per_thread[thread]);
}

// Divides by the time really covered, since the current second is only partly over. If the window
// is 60 seconds long, at 90.5 s it takes seconds 31 to 90 and divides by 59.5; at 5.5 s it takes 0
// to 5 and divides by 5.5. The caller holds _mutex.
double MinerStats::last_minute_rate(const RateWindow& window, Clock::time_point now) const {
    const int64_t second = second_of_run(now);
    const int64_t first = std::max<int64_t>(0, second - RateWindow::seconds + 1);
    const double seconds = seconds_between(_start + std::chrono::seconds(first), now);
    return seconds > 0 ? double(window.sum(first, second)) / seconds : 0;
}

void MinerStats::set_pause(std::vector<std::string> reasons, PauseKinds kinds) {
    std::lock_guard lock(_mutex);
    // Must come before the move, which leaves reasons with unspecified contents.
    _figures.paused = !reasons.empty();
    _figures.pause_reasons = std::move(reasons);
    _figures.pause_kinds = kinds;
}

void MinerStats::set_temperature(std::optional<double> celsius) {
    std::lock_guard lock(_mutex);
    _figures.temperature_c = celsius;
}

void MinerStats::set_power(std::optional<double> watts) {
    std::lock_guard lock(_mutex);
    _figures.power_w = watts;
}

void MinerStats::add_energy(double joules) {
    std::lock_guard lock(_mutex);
    _figures.energy_j += joules;
}

void MinerStats::set_power_price(double per_kwh) {
    std::lock_guard lock(_mutex);
    _power_price = per_kwh;
}

// Under the lock, once the rates are in.
void MinerStats::add_costs(MinerStatsSnapshot& s) const {
    // 1000 W for 3600 s.
    constexpr double joules_per_kwh = 3.6e6;
    if (!s.power_w)
        return;
    if (s.shares_accepted > 0)
        s.energy_per_share_j = s.energy_j / double(s.shares_accepted);
    if (!_power_price)
        return;
    // 100 W over 86400 s is 8.64e6 J or 2.4 kWh, so a price of 0.25 makes 0.60 a day. The cost per
    // block uses the expected seconds to a block instead, and stays unset while paused because the
    // hashrate is then 0.
    s.cost_per_day = *s.power_w * 86400 / joules_per_kwh * *_power_price;
    // A block takes network difficulty * 2^32 hashes on average.
    if (s.hashrate > 0 && s.network_difficulty > 0)
        s.cost_per_block = *s.power_w * (s.network_difficulty * 0x1p32 / s.hashrate) / joules_per_kwh * *_power_price;
}

void MinerStats::share_found(double difficulty) {
    std::lock_guard lock(_mutex);
    ++_figures.shares_found;
    _figures.best_share_difficulty = std::max(_figures.best_share_difficulty, difficulty);
}

void MinerStats::share_sent() {
    std::lock_guard lock(_mutex);
    ++_figures.shares_sent;
}

ShareVerdict MinerStats::record_verdict(bool accepted, double pool_difficulty, std::string job_id,
                                        std::string reason) {
    ShareVerdict verdict;
    {
        std::lock_guard lock(_mutex);
        if (accepted) {
            ++_figures.shares_accepted;
            _figures.accepted_difficulty_sum += pool_difficulty;
        } else {
            ++_figures.shares_rejected;
            // Needs the text before the verdict below moves it away.
            count_reason(reason);
        }
        verdict = {.accepted = accepted,
                   .accepted_count = _figures.shares_accepted,
                   .rejected_count = _figures.shares_rejected,
                   .difficulty = pool_difficulty,
                   .job_id = std::move(job_id),
                   .reason = accepted ? std::string() : std::move(reason)};
    }
    // The console's line without its "[share] " tag.
    const std::string line = verdict_line(verdict, false);
    // Cuts after the first space; in a line without one, npos + 1 wraps to 0 and the whole line is
    // kept.
    _events.add(EventKind::share, line.substr(line.find(' ') + 1));
    return verdict;
}

// Under the lock. Past the key limit, new reasons share one count.
void MinerStats::count_reason(const std::string& reason) {
    std::vector<std::pair<std::string, uint64_t>>& reasons = _figures.reject_reasons;
    const std::string key = reason.empty() ? "no reason given" : printable_excerpt(reason, max_reason_length);
    // One of the 16 keys is kept back for the shared count. With 15 entries the list is full: a
    // 16th distinct reason creates the shared entry, later new ones raise it, and reasons already
    // listed go on counting apart.
    const bool full = reasons.size() + 1 >= max_reason_keys;
    auto known = std::find_if(reasons.begin(), reasons.end(), [&](const auto& entry) { return entry.first == key; });
    if (known == reasons.end() && full)
        known = std::find_if(reasons.begin(), reasons.end(),
                             [](const auto& entry) { return entry.first == other_reasons; });
    if (known != reasons.end())
        ++known->second;
    else
        reasons.emplace_back(full ? other_reasons : key, 1);
}

void MinerStats::share_stale() {
    {
        std::lock_guard lock(_mutex);
        ++_figures.shares_stale;
    }
    _events.add(EventKind::share, "stale: found for a job the pool had replaced, not sent");
}

void MinerStats::shares_unanswered(uint64_t count) {
    std::lock_guard lock(_mutex);
    _figures.shares_unanswered += count;
}

void MinerStats::shares_dropped(uint64_t count) {
    std::lock_guard lock(_mutex);
    _figures.shares_dropped += count;
}

void MinerStats::set_pool_difficulty(double difficulty) {
    std::lock_guard lock(_mutex);
    _figures.pool_difficulty = difficulty;
}

void MinerStats::job_arrived(std::string job_id, uint32_t nbits, Clock::time_point now) {
    const double network_difficulty = network_difficulty_from_nbits(nbits);
    std::lock_guard lock(_mutex);
    _figures.job_id = std::move(job_id);
    _job_arrived = now;
    _figures.network_difficulty = network_difficulty;
}

void MinerStats::pool_connected(std::string url, Clock::time_point now) {
    // Comes first because url is moved into _figures below.
    _events.add(EventKind::connect, "connected to " + url);
    std::lock_guard lock(_mutex);
    _figures.pool_url = std::move(url);
    _connected_since = now;
}

void MinerStats::set_pool_protocol(std::string protocol) {
    std::lock_guard lock(_mutex);
    _figures.pool_protocol = std::move(protocol);
}

void MinerStats::pool_disconnected() {
    std::string url;
    {
        std::lock_guard lock(_mutex);
        // A second call for the same connection ends here, so one connection logs at most one
        // disconnect.
        if (!_connected_since)
            return;
        _connected_since.reset();
        url = _figures.pool_url;
    }
    _events.add(EventKind::disconnect, "disconnected from " + url);
}

void MinerStats::pool_switched(size_t index, const std::string& url) {
    {
        std::lock_guard lock(_mutex);
        _figures.pool_index = index;
        ++_figures.pool_switches;
    }
    _events.add(EventKind::pool_switch, "switching to pool " + std::to_string(index + 1) + ": " + url);
}

void MinerStats::input_refused(std::string_view what) {
    _events.add(EventKind::refused, what);
}

void MinerStats::template_at_height(uint32_t height) {
    std::lock_guard lock(_mutex);
    _figures.node_height = height;
}

void MinerStats::block_found(const std::string& hash, uint32_t height) {
    {
        std::lock_guard lock(_mutex);
        _figures.block_hashes.push_back(hash);
        // The 101st hash pushes out the oldest; the number of blocks found is kept apart, by
        // count_block().
        if (_figures.block_hashes.size() > max_block_hashes)
            _figures.block_hashes.erase(_figures.block_hashes.begin());
    }
    _events.add(EventKind::block, "block found at height " + std::to_string(height) + ": " + hash);
}

void MinerStats::count_block(BlockEvent event) {
    std::lock_guard lock(_mutex);
    BlockCounts& blocks = _figures.blocks;
    switch (event) {
    case BlockEvent::found: ++blocks.found; break;
    case BlockEvent::submitted: ++blocks.submitted; break;
    case BlockEvent::accepted: ++blocks.accepted; break;
    case BlockEvent::rejected: ++blocks.rejected; break;
    case BlockEvent::stale: ++blocks.stale; break;
    }
}

MinerStatsSnapshot MinerStats::snapshot(Clock::time_point now) const {
    std::lock_guard lock(_mutex);
    MinerStatsSnapshot s = _figures;
    s.uptime_s = seconds_between(_start, now);
    s.hashrate = s.paused ? 0 : last_minute_rate(_rate, now);
    // Nothing writes thread_hashrates in _figures, so the copy starts empty and gets one entry per
    // window.
    for (const RateWindow& thread : _thread_rates)
        s.thread_hashrates.push_back(s.paused ? 0 : last_minute_rate(thread, now));
    // Paused time counts as uptime, so pauses lower this average.
    s.hashrate_average = s.uptime_s > 0 ? double(s.hashes) / s.uptime_s : 0;
    s.pool_connected = _connected_since.has_value();
    s.pool_connected_s = _connected_since ? seconds_between(*_connected_since, now) : 0;
    // Until a job arrives _job_arrived is the clock's epoch, and an age taken from it would mean
    // nothing.
    s.job_age_s = s.job_id.empty() ? 0 : seconds_between(_job_arrived, now);
    add_costs(s);
    return s;
}
