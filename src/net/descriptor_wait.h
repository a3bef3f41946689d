#pragma once

#include <chrono>
#include <string>

using Deadline = std::chrono::steady_clock::time_point;

enum class WaitResult { ready, timed_out, failed };

// Waits until the descriptor is ready for the poll events (POLLIN, POLLOUT)
// or the deadline passes. Hang-ups and socket errors count as ready, so the
// next call on the descriptor reports them.
WaitResult wait_until_ready(int fd, short events, Deadline deadline);

// The system's words for an errno value, starting in lower case for use
// after a colon ("connection refused").
std::string errno_text(int error);

