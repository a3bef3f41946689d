#pragma once

#include <optional>
#include <string>

// Process-wide settings a long-running network program needs, made once at
// start before any other thread.

// A peer that goes away while it is written to is a failed send (EPIPE),
// never a signal that ends the process.
void ignore_broken_pipes();

// Raises the soft limit on open descriptors to the hard one, so that the
// pools, the node and the status API have what the system grants. A line
// saying why when it cannot; nothing when it could or had no need.
std::optional<std::string> raise_descriptor_limit();
