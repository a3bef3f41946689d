#pragma once

#include "app/miner_options.h"

// --check-pool: checks the first pool given, prints the report on standard
// output (one JSON document with --json) and gives the exit status: 0 when
// the pool is usable for this miner, 2 when not, 1 when this machine cannot
// hash. Ctrl-C ends the check early with the report so far.
int run_pool_check(const MinerOptions& options);
