#pragma once

#include <chrono>

// A wait that doubles after every failure, up to a ceiling, and starts over
// after a success. Pure: the caller keeps the time.
class Backoff {
public:
    using Duration = std::chrono::milliseconds;

    // The waits run first, 2 * first, ... ceiling. With a free first wait,
    // they run 0, first, 2 * first, ...: the first request is obeyed as it
    // comes, only a repeat is held back.
    Backoff(Duration first, Duration ceiling, bool free_first = false);

    // The wait to apply now; the next one is longer.
    Duration take();
    // The wait take() would give, without taking it.
    Duration peek() const { return _next; }
    // After a success: the next wait is the shortest again.
    void reset();

private:
    Duration _first;
    Duration _ceiling;
    Duration _start;
    Duration _next;
};
