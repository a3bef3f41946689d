/*
 * Keeps the timers in a map and finds the due one by a linear scan; take_due() empties a timer's
 * due time to mark it running, and finished() sets it again.
 */
#include "base/timer_queue.h"

#include <cassert>

TimerQueue::Id TimerQueue::add(std::chrono::milliseconds period, Clock::time_point now) {
    assert(period.count() > 0);
    // Ids are not reused, so a late finished() for a removed timer cannot touch a newer one.
    const Id id = _next_id++;
    _timers.emplace(id, Timer{period, now + period});
    return id;
}

void TimerQueue::remove(Id id) { _timers.erase(id); }

std::optional<TimerQueue::Clock::time_point> TimerQueue::next_due() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, timer] : _timers)
        if (timer.due && (!earliest || *timer.due < *earliest))
            earliest = timer.due;
    return earliest;
}

std::optional<TimerQueue::Id> TimerQueue::take_due(Clock::time_point now) {
    auto chosen = _timers.end();
    // The strict comparison lets the lower id win a tie, as the map is walked in id order.
    for (auto it = _timers.begin(); it != _timers.end(); ++it)
        if (it->second.due && *it->second.due <= now && (chosen == _timers.end() || *it->second.due < *chosen->second.due))
            chosen = it;
    if (chosen == _timers.end())
        return std::nullopt;
    chosen->second.due.reset();
    return chosen->first;
}

void TimerQueue::finished(Id id, Clock::time_point now) {
    const auto found = _timers.find(id);
    if (found != _timers.end())
        found->second.due = now + found->second.period;
}
