#pragma once

#include <string>

#include <nlohmann/json.hpp>

// A mining.notify as a pool sends it: a minimal job with this id.
inline std::string notify_line(const std::string& job_id, bool clean = true) {
    using nlohmann::json;
    return json({{"id", nullptr},
                 {"method", "mining.notify"},
                 {"params", {job_id, std::string(64, '0'), "aabb", "ccdd", json::array(), "20000000", "1d00ffff",
                             "5ba350df", clean}}})
               .dump() +
           "\n";
}
