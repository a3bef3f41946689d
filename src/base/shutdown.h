#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

// A request to stop, raised once and seen by every loop: hashing threads poll
// requested() between chunks, other threads sleep in wait_for().
class StopRequest {
public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    void request();
    bool requested() const { return _requested.load(std::memory_order_acquire); }
    // Sleeps until a stop is requested (true) or the time is up (false).
    bool wait_for(std::chrono::milliseconds timeout) const;
    void wait() const;
    // Readable once a stop is requested: a loop waiting in poll sees it.
    int wake_fd() const { return _wake_fd; }

private:
    const int _wake_fd;
    std::atomic<bool> _requested{false};
    mutable std::mutex _mutex;
    mutable std::condition_variable _requested_cv;
};

// What SIGUSR1 and SIGUSR2 ask for: a pause and a resume on demand. Called
// on the watcher's thread; unset, the signal is taken and ignored.
struct PauseSignalHandlers {
    std::function<void()> pause;
    std::function<void()> resume;
};

// Turns SIGINT and SIGTERM into a StopRequest, and SIGUSR1 and SIGUSR2 into
// calls of the pause handlers. Construct it on the main thread before any
// other thread starts: it blocks the four signals there, every later thread
// inherits the mask, and only its own thread takes them (with sigwait). The
// first stop signal prints one line and requests the stop; a second SIGINT
// ends the process at once with status 130 (a second SIGTERM: 143). The
// signals stay blocked after it is destroyed: destroy it on the way out.
class SignalWatcher {
public:
    // The stop line goes to notices (standard error when standard output
    // carries a document).
    explicit SignalWatcher(StopRequest& stop, PauseSignalHandlers pause_handlers = {},
                           std::ostream& notices = std::cout);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void watch();

    void take_stop_signal(int signal_number);
    void take_pause_signal(int signal_number) const;

    StopRequest& _stop;
    const PauseSignalHandlers _pause_handlers;
    std::ostream& _notices;
    std::atomic<bool> _closing{false};
    std::thread _thread;
};
