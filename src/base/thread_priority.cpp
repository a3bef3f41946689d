/*
 * Lowers the calling thread's claim on the CPU in two steps: the idle scheduling class first, then
 * the nice value if that is refused.
 */
#include "base/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool set_sched_idle() {
    sched_param param{};
    // SCHED_IDLE accepts no static priority other than 0.
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
}

}  // namespace

std::optional<ThreadPriority> parse_thread_priority(std::string_view text) {
    if (text == "idle")
        return ThreadPriority::idle;
    if (text == "normal")
        return ThreadPriority::normal;
    return std::nullopt;
}

bool lower_thread_nice() {
    // On Linux the nice value belongs to the thread named by its id.
    return setpriority(PRIO_PROCESS, id_t(gettid()), 19) == 0;
}

std::string apply_thread_priority(ThreadPriority priority) {
    if (priority == ThreadPriority::normal)
        return "normal";
    if (set_sched_idle())
        return "SCHED_IDLE";
    if (lower_thread_nice())
        return "nice 19";
    // This errno is setpriority's: pthread_setschedparam returns its error code instead of setting
    // errno.
    return std::string("normal (cannot lower: ") + std::strerror(errno) + ")";
}
