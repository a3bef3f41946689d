/*
 * Adjusts the signal disposition and descriptor limit that the whole process shares.
 */
#include "base/process_resources.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::string("Cannot read the open file limit: ") + std::strerror(errno);
    // Already at the hard limit, so there is nothing to raise.
    if (limit.rlim_cur == limit.rlim_max)
        return std::nullopt;
    const rlim_t soft = limit.rlim_cur;
    // A process may raise its soft limit as far as the hard one without special rights; the hard
    // one stays unchanged.
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "Cannot raise the open file limit above " + std::to_string(soft) + ": " + std::strerror(errno);
    return std::nullopt;
}
