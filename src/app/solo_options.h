#pragma once

#include <optional>

#include "app/miner_options.h"

// The options solo mining needs beyond a pool's: an address to pay and a way
// to log in to the node. Nothing when they are good, otherwise the exit
// status after one line on standard error.
std::optional<int> check_solo_options(const MinerOptions& options);
