/*
 * Works out how often a share is due from difficulty and hash rate, and warns when that is too
 * seldom. A timer takes a snapshot of the statistics and passes it to check(), which decides
 * whether a line is due and remembers the difficulty it warned about.
 */
#include "app/share_pace.h"

#include <array>
#include <cstdio>

#include "base/text_format.h"
#include "work/hash_rate_text.h"

namespace {

constexpr double slow_after_s = 3600;
constexpr double wanted_share_s = 60;
// The last minute's rate settles over its first seconds.
constexpr double measured_after_s = 20;


}  // namespace

std::optional<SharePace> share_pace(double difficulty, double hashrate) {
    // Written as negated comparisons so that NaN is turned away along with zero and negative
    // values.
    if (!(difficulty > 0) || !(hashrate > 0))
        return std::nullopt;
    SharePace pace;
    // Difficulty d takes d * 2^32 hashes on average.
    pace.expected_s = difficulty * 0x1p32 / hashrate;
    // At 1 MH/s this is about 0.014, while difficulty 1 would take about 4295 s a share and count
    // as slow.
    pace.suggested_difficulty = hashrate * wanted_share_s / 0x1p32;
    pace.slow = pace.expected_s > slow_after_s;
    return pace;
}

std::string slow_share_line(double difficulty, double hashrate) {
    const std::optional<SharePace> pace = share_pace(difficulty, hashrate);
    return "Warning: at the pool's difficulty " + format_difficulty(difficulty) + " and " +
           format_rates(hashrate, hashrate, hashrate).substr(0, format_rates(hashrate, hashrate, hashrate).find(" (")) +
           " a share comes every " + format_block_time(difficulty, hashrate) + " on average; --suggest-difficulty " +
           number_text(pace ? pace->suggested_difficulty : 0, 3) + " would give about one a minute.";
}

SlowShareWatch::SlowShareWatch(const MinerStats& stats, const Console& console) : _stats(stats), _console(console) {}

void SlowShareWatch::start(TimerThread& timers, std::chrono::milliseconds interval) {
    _checks.start(timers, interval, [this] {
        if (const std::optional<std::string> line = check(_stats.snapshot()))
            _console.event(*line);
    });
}

std::optional<std::string> SlowShareWatch::check(const MinerStatsSnapshot& stats) {
    // The remembered difficulty starts at 0, so a pool difficulty of 0 ends here too.
    if (stats.uptime_s < measured_after_s || stats.pool_difficulty == _warned_difficulty)
        return std::nullopt;
    const std::optional<SharePace> pace = share_pace(stats.pool_difficulty, stats.hashrate);
    if (!pace || !pace->slow)
        return std::nullopt;
    // Set only when a line is due: a difficulty that was fast enough at first can still bring a
    // warning if the rate drops later.
    _warned_difficulty = stats.pool_difficulty;
    return slow_share_line(stats.pool_difficulty, stats.hashrate);
}
