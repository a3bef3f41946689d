#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/shutdown.h"

// Runs a job on a thread of its own every interval until stopped or
// destroyed. The wait is on a stop request, so stop() returns within the
// job's own run time, never a whole interval.
class PeriodicJob {
public:
    PeriodicJob() = default;
    ~PeriodicJob();
    PeriodicJob(const PeriodicJob&) = delete;
    PeriodicJob& operator=(const PeriodicJob&) = delete;

    // Once: a second start while running is ignored.
    void start(std::chrono::milliseconds interval, std::function<void()> job);
    // Waits for a job under way to end; nothing runs after it returns.
    void stop();
    bool running() const { return _thread.joinable(); }

private:
    StopRequest _finished;
    std::thread _thread;
};
