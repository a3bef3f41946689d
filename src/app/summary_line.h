#pragma once

#include <string>

#include "work/miner_stats.h"

// The one-line "[summary]" report of a run, e.g.
// [summary] up 1h02m | 47.1 MH/s (avg 46.9, from shares 45.2) | accepted 141, rejected 0, stale 0 |
//   best share 5.39 | diff 0.001 | block every ~3.1 y
// followed, once a block was found, by "| blocks found 1, submitted 1, accepted 1, rejected 0, stale 0".
// While paused "| paused: 86 °C ≥ 85 °C" follows the rates (then 0); the CPU's
// temperature and the power drawn ("| CPU 61 °C | 23.4 W, 0.56 a day") end it
// where the host shows them.
std::string summary_line(const MinerStatsSnapshot& stats);
