#pragma once

#include "app/miner_options.h"
#include "base/console.h"
#include "work/miner.h"

// Mines blocks for the node at -o http://host:port, paying --coinbase-addr:
// the node session runs on this thread, the miner on its own, until a stop.
// Returns the exit status: 0 after a stop, 1 when the status API cannot start.
int run_solo_miner(const MinerOptions& options, MinerSettings settings, const Console& console);
