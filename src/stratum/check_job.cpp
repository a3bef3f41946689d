/*
 * Forwards to stratum_v1::job_from_notify and adds no checks of its own, so the two cannot drift
 * apart.
 */
#include "stratum/check_job.h"

#include "stratum/notify_job.h"

std::optional<MiningWork> check_job_from_notify(const nlohmann::json& params, const std::string& xnonce1,
                                                uint64_t xnonce2_size, const Console& console) {
    return stratum_v1::job_from_notify(params, xnonce1, xnonce2_size, &console);
}
