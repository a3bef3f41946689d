#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "net/stream.h"

// Client ends of loopback connections for the stream, TLS and SOCKS5 tests.

// A non-blocking TCP connection to 127.0.0.1:port; fails the test if there
// is none within 2 s.
UniqueFd connect_to_loopback(uint16_t port);

// All of the text, waiting for the stream as it asks; fails the test on an error.
void send_all(Stream& stream, const std::string& text);
