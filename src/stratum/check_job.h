#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "work/mining_work.h"

// For the pool check, which speaks Stratum line by line to see every answer
// as it is: a mining.notify built into the job exactly as the miner builds it
// (or nothing, with the reason on standard error).
std::optional<MiningWork> check_job_from_notify(const nlohmann::json& params, const std::string& xnonce1,
                                                uint64_t xnonce2_size, const Console& console);
