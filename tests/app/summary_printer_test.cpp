/*
 * Checks that a SummaryPrinter writes summary lines repeatedly at its interval, and that a zero
 * interval leaves printing to print_now. The timed test writes through a stream buffer guarded by
 * a mutex, waits for three lines, destroys the printer and only then examines the text. The
 * zero-interval test reads a plain string stream directly.
 */
#include "app/summary_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

// An output stream that another thread may write while the test waits for
// a number of lines.
class LineCounter : public std::streambuf {
public:
    bool wait_for_lines(size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(_mutex);
        // The predicate also covers lines that arrived before the wait began; the result is false
        // if the timeout passes first.
        return _grew.wait_for(lock, timeout, [&] { return _lines >= count; });
    }
    std::string text() {
        std::lock_guard lock(_mutex);
        return _text;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        // One lock for the whole block, so text() can't return half of it.
        std::lock_guard lock(_mutex);
        for (std::streamsize i = 0; i < size; ++i)
            append(data[i]);
        return size;
    }
    // No put area is ever set, so single characters arrive here one at a time.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard lock(_mutex);
            append(char(c));
        }
        return c;
    }

private:
    // Callers must already hold _mutex, which isn't recursive and so can't be locked again here.
    void append(char c) {
        _text += c;
        if (c == '\n') {
            ++_lines;
            _grew.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _grew;
    std::string _text;
    size_t _lines = 0;
};

TEST(SummaryPrinter, PrintsEveryIntervalUntilDestroyed) {
    LineCounter counter;
    std::ostream out(&counter);
    std::ostringstream err;
    const Console console(out, err, true, false);
    MinerStats stats("generic", 1);
    stats.record_verdict(true, 0.001, "", "");
    TimerThread timers;
    {
        // Declared after the stats, console and timers it is given, and in an inner scope, so it
        // is gone before the text is read and before they are.
        const SummaryPrinter printer(stats, console, timers, std::chrono::milliseconds(5));
        ASSERT_TRUE(counter.wait_for_lines(3, std::chrono::seconds(30)));
    }
    const std::string text = counter.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("[summary] up ", at)) != std::string::npos; ++at)
        ++lines;
    // More than three is fine, as the timer may fire again before the printer is destroyed.
    EXPECT_GE(lines, 3u);
    // Equal counts show that each summary takes one line and that nothing else was printed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ptrdiff_t(lines));
    EXPECT_NE(text.find("accepted 1, rejected 0"), std::string::npos);
}

TEST(SummaryPrinter, ZeroIntervalPrintsOnlyWhenAsked) {
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    const MinerStats stats("generic", 1);
    TimerThread timers;
    const SummaryPrinter printer(stats, console, timers, std::chrono::milliseconds(0));
    EXPECT_EQ(out.str(), "");
    printer.print_now();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(out.str().rfind("[summary] up 0s | 0.0 H/s", 0), 0u) << out.str();
}

}  // namespace
