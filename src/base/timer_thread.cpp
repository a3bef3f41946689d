/*
 * Runs periodic jobs on one thread, started by the first add(). The loop takes a due timer from
 * the queue, calls its job with the mutex released, then reports the run finished. The condition
 * variable serves both sides: it wakes the loop for changes and wakes cancel() when a run ends.
 */
#include "base/timer_thread.h"

#include <cassert>

TimerThread::~TimerThread() { stop(); }

TimerThread::Id TimerThread::add(std::chrono::milliseconds period, std::function<void()> job) {
    std::lock_guard lock(_mutex);
    const Id id = _queue.add(period, TimerQueue::Clock::now());
    _jobs.emplace(id, std::move(job));
    if (!_thread.joinable() && !_stopping)
        _thread = std::thread([this] { run(); });
    _changed.notify_all();
    return id;
}

void TimerThread::cancel(Id id) {
    assert(std::this_thread::get_id() != _thread.get_id());
    std::unique_lock lock(_mutex);
    // Leaves the queue before the wait, which releases the mutex: the loop cannot pick the timer
    // again.
    _queue.remove(id);
    _changed.wait(lock, [&] { return _running != id; });
    // Erased only now, because run() calls the job through a reference into this map.
    _jobs.erase(id);
}

void TimerThread::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    // Joined without the mutex, which run() needs to finish its last round.
    if (_thread.joinable() && std::this_thread::get_id() != _thread.get_id())
        _thread.join();
}

void TimerThread::run() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        const std::optional<Id> due = _queue.take_due(TimerQueue::Clock::now());
        if (!due) {
            // Woken early by a new timer, a cancel or the stop.
            if (const std::optional<TimerQueue::Clock::time_point> next = _queue.next_due())
                _changed.wait_until(lock, *next);
            else
                _changed.wait(lock);
            continue;
        }
        _running = due;
        std::function<void()>& job = _jobs.at(*due);
        lock.unlock();
        job();
        lock.lock();
        _running.reset();
        _queue.finished(*due, TimerQueue::Clock::now());
        _changed.notify_all();
    }
}

void PeriodicTimer::start(TimerThread& thread, std::chrono::milliseconds period, std::function<void()> job) {
    if (_thread)
        return;
    _thread = &thread;
    _id = thread.add(period, std::move(job));
}

void PeriodicTimer::stop() {
    if (_thread)
        _thread->cancel(_id);
    _thread = nullptr;
}
