#include "base/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <iostream>

#include "base/log_text.h"

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

const char* signal_name(int signal_number) {
    return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

void StopRequest::request() {
    {
        std::lock_guard lock(mutex_);
        requested_.store(true, std::memory_order_release);
    }
    requested_cv_.notify_all();
}

bool StopRequest::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return requested_cv_.wait_for(lock, timeout, [this] { return requested(); });
}

void StopRequest::wait() const {
    std::unique_lock lock(mutex_);
    requested_cv_.wait(lock, [this] { return requested(); });
}

SignalWatcher::SignalWatcher(StopRequest& stop) : stop_(stop) {
    const sigset_t set = stop_signals();
    const int blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    assert(blocked == 0);
    thread_ = std::thread(&SignalWatcher::watch, this);
}

SignalWatcher::~SignalWatcher() {
    // A signal aimed at the watcher's own thread wakes its sigwait.
    closing_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalWatcher::watch() {
    const sigset_t set = stop_signals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0)
            continue;
        if (closing_.load())
            return;
        if (stop_.requested())
            _exit(128 + signal_number);
        log_line(std::cout, std::string("Stopping on ") + signal_name(signal_number) +
                                " (again to quit at once)");
        stop_.request();
    }
}
