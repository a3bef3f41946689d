/*
 * Loops on a timed wait for the stop request, so the first run comes one interval after the start.
 */
#include "base/periodic_job.h"

#include <cassert>

PeriodicJob::~PeriodicJob() { stop(); }

void PeriodicJob::start(std::chrono::milliseconds interval, std::function<void()> job) {
    assert(interval.count() > 0);
    // The stop request is never cleared, so a stopped job cannot be started again.
    if (_thread.joinable() || _finished.requested())
        return;
    _thread = std::thread([this, interval, job = std::move(job)] {
        while (!_finished.wait_for(interval))
            job();
    });
}

// Must not be called from the job itself, whose thread would then join itself.
void PeriodicJob::stop() {
    _finished.request();
    if (_thread.joinable())
        _thread.join();
}
