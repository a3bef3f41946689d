/*
 * Latches a stop request that threads can wait for on a condition variable or a descriptor, and
 * turns signals into such requests. The watched signals are blocked and taken by one thread with
 * sigwait, so their handling runs as ordinary code, free to lock and print. The first stop signal
 * asks for an orderly end, a second exits at once, and the two user signals call the pause
 * handlers.
 */
#include "base/shutdown.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <iostream>

#include "base/log_text.h"

namespace {

sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

const char* signal_name(int signal_number) {
    return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

// Non-blocking, so a request can never hang on the write to the descriptor.
StopRequest::StopRequest() : _wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { assert(_wake_fd >= 0); }

StopRequest::~StopRequest() { close(_wake_fd); }

// The descriptor is never read: once readable it stays so.
void StopRequest::request() {
    {
        // Setting the flag under the mutex keeps a waiter from testing it, missing the notify and
        // then sleeping on.
        std::lock_guard lock(_mutex);
        _requested.store(true, std::memory_order_release);
    }
    _requested_cv.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(_wake_fd, &one, sizeof one);
}

bool StopRequest::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    // True once a stop is requested, even if that was before the call; false when the timeout
    // passes first.
    return _requested_cv.wait_for(lock, timeout, [this] { return requested(); });
}

void StopRequest::wait() const {
    std::unique_lock lock(_mutex);
    _requested_cv.wait(lock, [this] { return requested(); });
}

SignalWatcher::SignalWatcher(StopRequest& stop, PauseSignalHandlers pause_handlers, std::ostream& notices)
    : _stop(stop), _pause_handlers(std::move(pause_handlers)), _notices(notices) {
    const sigset_t set = watched_signals();
    // Threads inherit the mask of their creator, so the watcher must be built before other threads
    // start; one with these signals unblocked could receive them with their default action.
    const int blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    assert(blocked == 0);
    _thread = std::thread(&SignalWatcher::watch, this);
}

SignalWatcher::~SignalWatcher() {
    // A signal aimed at the watcher's own thread wakes its sigwait.
    _closing.store(true);
    // The flag is set first, so the woken watcher returns instead of taking this SIGTERM as a stop
    // request.
    pthread_kill(_thread.native_handle(), SIGTERM);
    _thread.join();
}

void SignalWatcher::watch() {
    const sigset_t set = watched_signals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0)
            continue;
        if (_closing.load())
            return;
        if (signal_number == SIGUSR1 || signal_number == SIGUSR2)
            take_pause_signal(signal_number);
        else
            take_stop_signal(signal_number);
    }
}

void SignalWatcher::take_stop_signal(int signal_number) {
    // Ends without destructors or flushing, with the shell's usual status for a signal: 130 for
    // SIGINT (2), 143 for SIGTERM (15).
    if (_stop.requested())
        _exit(128 + signal_number);
    log_line(_notices, std::string("Stopping on ") + signal_name(signal_number) + " (again to quit at once)");
    _stop.request();
}

void SignalWatcher::take_pause_signal(int signal_number) const {
    const std::function<void()>& handler =
        signal_number == SIGUSR1 ? _pause_handlers.pause : _pause_handlers.resume;
    // Without a handler the signal is consumed and has no effect.
    if (handler)
        handler();
}
