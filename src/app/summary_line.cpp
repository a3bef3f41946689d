#include "app/summary_line.h"

#include "base/text_format.h"

namespace {

// The pool credits difficulty d with d * 2^32 hashes on average.
double rate_from_shares(const MinerStatsSnapshot& stats) {
    return stats.uptime_s > 0 ? stats.accepted_difficulty_sum * 0x1p32 / stats.uptime_s : 0;
}

}  // namespace

std::string summary_line(const MinerStatsSnapshot& stats) {
    return "[summary] up " + format_uptime(stats.uptime_s) + " | " +
           format_rates(stats.hashrate, stats.hashrate_average, rate_from_shares(stats)) + " | accepted " +
           std::to_string(stats.shares_accepted) + ", rejected " + std::to_string(stats.shares_rejected) +
           ", stale " + std::to_string(stats.shares_stale) + " | best share " +
           format_difficulty(stats.best_share_difficulty) + " | diff " + format_difficulty(stats.pool_difficulty) +
           " | block every " + format_block_time(stats.network_difficulty, stats.hashrate);
}
