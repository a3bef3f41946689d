/*
 * Keeps a bounded list of timestamped events for display. Each add shortens the text, appends the
 * event at the back and drops the oldest from the front once the list is over capacity. Readers
 * get a reversed copy, so they hold no lock while showing it.
 */
#include "work/event_log.h"

#include <chrono>

#include "base/log_text.h"

std::string_view event_kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::share: return "share";
        case EventKind::connect: return "connect";
        case EventKind::disconnect: return "disconnect";
        case EventKind::pool_switch: return "switch";
        case EventKind::refused: return "refused";
        case EventKind::block: return "block";
    }
    return "other";
}

void EventLog::add(EventKind kind, std::string_view text) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    add(kind, text, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void EventLog::add(EventKind kind, std::string_view text, int64_t unix_ms) {
    // Built before the lock is taken, which keeps the text work out of the critical section.
    MinerEvent event{unix_ms, kind, printable_excerpt(text, max_text_length)};
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
    // One event comes in per call, so removing one is enough.
    if (_events.size() > capacity)
        _events.pop_front();
}

std::vector<MinerEvent> EventLog::newest_first() const {
    std::lock_guard lock(_mutex);
    return {_events.rbegin(), _events.rend()};
}
