#pragma once

#include "command_line.h"
#include "miner.h"

// Mines blocks for the node at -o http://host:port, paying --coinbase-addr:
// the node session runs on this thread, the miner on its own. Never returns.
[[noreturn]] void run_solo_miner(const MinerOptions& options, const MinerSettings& settings);
