#pragma once

#include <string>

#include "app/engine_memory.h"
#include "app/miner_options.h"
#include "base/console.h"

// The fastest engine and shape on this CPU that agrees with the reference
// hash, among those --engine allows, remembered in the state folder; ends
// the miner with status 1 and one line when there is none.
RememberedSelection choose_engine(const MinerOptions& options, const Console& console);

// "Hashing engine: shani ×2 (fastest of 7 tried), 1 thread".
std::string engine_line(const RememberedSelection& chosen, unsigned threads);

// --benchmark's list: how long the start-up trial took, every engine and
// shape this CPU runs with its rate on one thread, and the chosen one
// against this core's SHA unit limit.
void list_engine_rates(const RememberedSelection& chosen);
