#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// What happened to the run, for the dashboard's list.
enum class EventKind { share, connect, disconnect, pool_switch, refused, block };

std::string_view event_kind_name(EventKind kind);

struct MinerEvent {
    int64_t unix_ms = 0;
    EventKind kind = EventKind::share;
    std::string text;  // one line; may hold whatever a pool or node sent
};

// The last few events of the run, newest last. Anything a peer controls is
// cut, so the log stays small whatever a pool sends; its text is never
// interpreted, only shown. Thread-safe: one short lock, no I/O.
class EventLog {
public:
    static constexpr size_t capacity = 50;
    static constexpr size_t max_text_length = 240;

    void add(EventKind kind, std::string_view text);
    void add(EventKind kind, std::string_view text, int64_t unix_ms);
    // Newest first.
    std::vector<MinerEvent> newest_first() const;

private:
    mutable std::mutex _mutex;
    std::deque<MinerEvent> _events;
};
