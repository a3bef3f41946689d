/*
 * Fills an event log through add and reads it back with newest_first, which gives a list running
 * backwards in time: the last event added is at index 0. What is checked is that the log stays
 * bounded both in events kept and in text per event. A log starts empty in each test, so the
 * indexes depend on that test's adds alone.
 */
#include "work/event_log.h"

#include <gtest/gtest.h>

namespace {

TEST(EventLog, KeepsTheLastFiftyNewestFirst) {
    EventLog log;
    EXPECT_TRUE(log.newest_first().empty());
    for (int i = 0; i < 120; ++i)
        log.add(EventKind::share, "event " + std::to_string(i), 1000 + i);
    const std::vector<MinerEvent> events = log.newest_first();
    ASSERT_EQ(events.size(), EventLog::capacity);
    EXPECT_EQ(events.front().text, "event 119");
    EXPECT_EQ(events.front().unix_ms, 1119);
    // Of 120 events numbered 0 to 119, the 50 from 119 down to 70 remain; 0 to 69 were pushed out.
    EXPECT_EQ(events.back().text, "event 70");
}

// A pool's text is kept as one short printable line, markup and all: the
// page shows it as text.
TEST(EventLog, CutsAndEscapesWhatAPeerSent) {
    EventLog log;
    log.add(EventKind::refused, std::string(10000, 'x'), 1);
    log.add(EventKind::share, "line\nbreak \x1b[2J", 2);
    log.add(EventKind::share, "<img src=x onerror=alert(1)>", 3);
    const std::vector<MinerEvent> events = log.newest_first();
    EXPECT_EQ(events[0].text, "<img src=x onerror=alert(1)>");
    EXPECT_EQ(events[1].text.find('\n'), std::string::npos);
    EXPECT_EQ(events[1].text.find('\x1b'), std::string::npos);
    // Cut, with the length it had said after it.
    EXPECT_LE(events[2].text.size(), EventLog::max_text_length + 24);
    EXPECT_EQ(events[2].kind, EventKind::refused);
}

TEST(EventLog, KindNames) {
    const std::pair<EventKind, const char*> names[] = {
        {EventKind::share, "share"},   {EventKind::connect, "connect"}, {EventKind::disconnect, "disconnect"},
        {EventKind::pool_switch, "switch"}, {EventKind::refused, "refused"}, {EventKind::block, "block"},
    };
    for (const auto& [kind, name] : names)
        EXPECT_EQ(event_kind_name(kind), name);
}

}  // namespace
