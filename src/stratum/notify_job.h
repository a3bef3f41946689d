#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/console.h"
#include "work/mining_work.h"

namespace stratum_v1 {

// Builds the job of the nine mining.notify parameters and the session's
// extranonce pair (checked when the pool gave it), or reports on standard
// error why the parameters cannot make one and returns nothing. Never throws
// on pool input. The job's own lines go to the console when one is given.
std::optional<MiningWork> job_from_notify(const nlohmann::json& params, const std::string& xnonce1,
                                          uint64_t xnonce2_size, const Console* console = nullptr);

// Empty when the text is hex of the given number of digits (any even number
// for 0), otherwise what is wrong with it, naming the field.
std::string hex_problem(std::string_view name, std::string_view text, size_t exact_digits);

// Empty when a pool's extranonce1 (hex) and extranonce2 size can make jobs.
std::string extranonce_pair_problem(const std::string& xnonce1, uint64_t xnonce2_size);

}  // namespace stratum_v1
