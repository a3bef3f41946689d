#pragma once

#include <optional>
#include <string>
#include <string_view>

// How hard the hashing threads compete with the rest of the machine.
enum class ThreadPriority { idle, normal };

std::optional<ThreadPriority> parse_thread_priority(std::string_view text);

// Applies the priority to the calling thread only (call it first thing in
// each hashing thread; the network thread keeps its own). idle asks for
// SCHED_IDLE and falls back to nice 19; normal changes nothing. Returns what
// the thread now runs at, e.g. "SCHED_IDLE", "nice 19", "normal", or a
// failure for a log line.
std::string apply_thread_priority(ThreadPriority priority);

// The fallback on its own: nice 19 for the calling thread; false if refused.
bool lower_thread_nice();
