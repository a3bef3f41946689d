#pragma once

#include <chrono>
#include <functional>

#include "base/shutdown.h"
#include "net/poll_set.h"

// What the network loop drives: one side's links and the policy above them.
// Each pass asks it what is due, what to wait on and until when, waits, then
// hands it what became ready. It never blocks; the loop does the waiting.
class LoopClient {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~LoopClient() = default;
    // Whatever is due at now, before the wait.
    virtual void before_wait(Clock::time_point now) = 0;
    virtual void watch(PollSet& set) const = 0;
    // The latest the wait may last; a time already past means no wait.
    virtual Clock::time_point deadline() const = 0;
    // Whatever became possible, after the wait.
    virtual void after_wait(const PollSet& set, Clock::time_point now) = 0;
};

// The one network thread's loop: it owns the wait on every descriptor and
// every deadline of a side. A wait never outlasts longest_wait, so a missed
// deadline costs at most that much.
class NetworkLoop {
public:
    using Clock = std::chrono::steady_clock;

    explicit NetworkLoop(std::chrono::milliseconds longest_wait = std::chrono::milliseconds(500))
        : _longest_wait(longest_wait) {}

    // Passes until the stop is requested; its descriptor ends a wait at once.
    void run(LoopClient& client, const StopRequest& stop) const;
    // Passes until done() says so or the deadline passes: the last exchange
    // after a stop, when the stop itself no longer ends a wait.
    void run_until(LoopClient& client, Clock::time_point deadline, const std::function<bool()>& done) const;
    // One pass, waiting at most until latest; the stop's descriptor, when
    // given, is watched too.
    void pass(LoopClient& client, Clock::time_point latest, const StopRequest* stop) const;

private:
    std::chrono::milliseconds _longest_wait;
};
