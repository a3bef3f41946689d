#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/timer_queue.h"

// One thread for every periodic task of a run (the summary, the state save,
// the share pace, the host watch): it sleeps until the next timer is due,
// runs it, and so on until stopped. The thread starts with the first timer.
class TimerThread {
public:
    using Id = TimerQueue::Id;

    TimerThread() = default;
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    // Runs the job every period, the first time one period from now. After
    // stop() the job is kept but never runs.
    Id add(std::chrono::milliseconds period, std::function<void()> job);
    // When it returns the job is not running and never runs again. Not from
    // a job on this thread (it would wait for itself).
    void cancel(Id id);
    // Wakes the thread at once, waits for a job under way to end, and ends
    // the thread; nothing runs after it returns.
    void stop();

private:
    void run();

    std::mutex _mutex;
    std::condition_variable _changed;
    TimerQueue _queue;
    std::map<Id, std::function<void()>> _jobs;
    std::optional<Id> _running;
    bool _stopping = false;
    std::thread _thread;
};

// One periodic job on a timer thread, cancelled at stop() or destruction:
// the owner of the job keeps this beside what the job uses.
class PeriodicTimer {
public:
    PeriodicTimer() = default;
    ~PeriodicTimer() { stop(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Once: a second start while running is ignored. The thread must
    // outlive this timer.
    void start(TimerThread& thread, std::chrono::milliseconds period, std::function<void()> job);
    void stop();
    bool running() const { return _thread != nullptr; }

private:
    TimerThread* _thread = nullptr;
    TimerThread::Id _id = 0;
};
