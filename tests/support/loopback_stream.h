#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "net/descriptor_wait.h"
#include "net/stream.h"

// Client ends of loopback connections for the stream, TLS, SOCKS5 and
// connector tests.

Deadline in(std::chrono::milliseconds duration);

// A TCP connection to 127.0.0.1:port; fails the test if there is none.
UniqueFd connect_to_loopback(uint16_t port);

// All of the text, waiting for the stream as it asks; fails the test on an error.
void send_all(Stream& stream, const std::string& text);
