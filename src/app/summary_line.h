#pragma once

#include <string>

#include "work/miner_stats.h"

// The one-line "[summary]" report of a run, e.g.
// [summary] up 1h02m | 47.1 MH/s (avg 46.9, from shares 45.2) | accepted 141, rejected 0, stale 0 |
//   best share 5.39 | diff 0.001 | block every ~3.1 y
std::string summary_line(const MinerStatsSnapshot& stats);

// The parts, for whoever shows the same figures elsewhere.

// "42s", "3m07s", "1h02m", "2d05h".
std::string format_uptime(double seconds);
// The three rates in the unit that suits the first: "47.1 MH/s (avg 46.9, from shares 45.2)".
std::string format_rates(double rate, double average, double from_shares);
// Three significant digits, SI suffixes from a thousand up: "0.0043", "5.39", "12.3k", "1.23G".
std::string format_difficulty(double difficulty);
// Expected time to a block at this rate: "~45 s", "~12 min", "~3.5 h", "~4.2 d", "~3.1 y", "~2.7e+08 y";
// "n/a" when the rate or the network difficulty is not known.
std::string format_block_time(double network_difficulty, double rate);
