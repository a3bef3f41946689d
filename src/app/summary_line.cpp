#include "app/summary_line.h"

#include <cstdio>

#include "base/text_format.h"
#include "work/hash_rate_text.h"

namespace {

// The pool credits difficulty d with d * 2^32 hashes on average.
double rate_from_shares(const MinerStatsSnapshot& stats) {
    return stats.uptime_s > 0 ? stats.accepted_difficulty_sum * 0x1p32 / stats.uptime_s : 0;
}

// Only once there is a block to speak of: most runs never see one.
std::string blocks_part(const BlockCounts& blocks) {
    if (blocks.found == 0)
        return {};
    return " | blocks found " + std::to_string(blocks.found) + ", submitted " + std::to_string(blocks.submitted) +
           ", accepted " + std::to_string(blocks.accepted) + ", rejected " + std::to_string(blocks.rejected) +
           ", stale " + std::to_string(blocks.stale);
}

// Only once something was lost: most runs never lose a share.
std::string lost_part(const MinerStatsSnapshot& stats) {
    std::string part;
    if (stats.shares_unanswered != 0)
        part += " | no answer " + std::to_string(stats.shares_unanswered);
    if (stats.shares_dropped != 0)
        part += " | over the pace " + std::to_string(stats.shares_dropped);
    return part;
}

// While paused the rate reads 0: the reason says why.
std::string paused_part(const MinerStatsSnapshot& stats) {
    if (!stats.paused)
        return {};
    std::string reasons;
    for (const std::string& reason : stats.pause_reasons)
        reasons += (reasons.empty() ? "" : ", ") + reason;
    return " | paused: " + reasons;
}

// Only what the host lets the miner read.
std::string host_part(const MinerStatsSnapshot& stats) {
    std::string part;
    if (stats.temperature_c)
        part += " | CPU " + format_celsius(*stats.temperature_c);
    if (stats.power_w) {
        char text[64];
        std::snprintf(text, sizeof text, " | %.1f W", *stats.power_w);
        part += text;
        if (stats.cost_per_day) {
            std::snprintf(text, sizeof text, ", %.2f a day", *stats.cost_per_day);
            part += text;
        }
    }
    return part;
}

}  // namespace

std::string summary_line(const MinerStatsSnapshot& stats) {
    return "[summary] up " + format_uptime(stats.uptime_s) + " | " +
           format_rates(stats.hashrate, stats.hashrate_average, rate_from_shares(stats)) + paused_part(stats) +
           " | accepted " +
           std::to_string(stats.shares_accepted) + ", rejected " + std::to_string(stats.shares_rejected) +
           ", stale " + std::to_string(stats.shares_stale) + " | best share " +
           format_difficulty(stats.best_share_difficulty) + " | diff " + format_difficulty(stats.pool_difficulty) +
           " | block every " + format_block_time(stats.network_difficulty, stats.hashrate) +
           blocks_part(stats.blocks) + lost_part(stats) + host_part(stats);
}
