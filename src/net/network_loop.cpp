/*
 * Runs a client in passes, each with a fresh PollSet: due work first, then one wait, then whatever
 * became ready.
 */
#include "net/network_loop.h"

#include <algorithm>

void NetworkLoop::run(LoopClient& client, const StopRequest& stop) const {
    while (!stop.requested())
        pass(client, Clock::time_point::max(), &stop);
}

void NetworkLoop::run_until(LoopClient& client, Clock::time_point deadline, const std::function<bool()>& done) const {
    while (!done() && Clock::now() < deadline)
        pass(client, deadline, nullptr);
}

void NetworkLoop::pass(LoopClient& client, Clock::time_point latest, const StopRequest* stop) const {
    Clock::time_point now = Clock::now();
    client.before_wait(now);
    PollSet set;
    if (stop)
        set.watch(stop->wake_fd(), POLLIN);
    client.watch(set);
    // With no limit from latest and the client due in 2 s, the default longest wait of 500 ms ends
    // it.
    set.wait_until(std::min({latest, client.deadline(), now + _longest_wait}));
    now = Clock::now();
    client.after_wait(set, now);
}
