#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/descriptor_wait.h"
#include "net/tcp_connect.h"

// The client side of a SOCKS5 CONNECT without authentication (RFC 1928).
namespace socks5 {

// Offers "no authentication" only.
std::vector<uint8_t> greeting();

// The proxy's two-byte method choice: empty when it accepted, else one line.
std::string method_reply_error(std::span<const uint8_t> reply);

// A CONNECT request for a name the proxy resolves; an IP literal is sent as
// an address. Nothing, with one line in error, for a name over 255 bytes.
std::optional<std::vector<uint8_t>> connect_request_for_host(const std::string& host, uint16_t port,
                                                             std::string& error);

// A CONNECT request for an address resolved here (IPv4 or IPv6).
std::vector<uint8_t> connect_request_for_address(const SocketAddress& address);

// A CONNECT reply is known to be complete from its first five bytes.
constexpr size_t reply_head_size = 5;

// The whole reply's length from its head, or 0 with one line in error when
// the head is not a SOCKS5 reply or reports a failure.
size_t connect_reply_length(std::span<const uint8_t> head, std::string& error);

// Words for a CONNECT reply code ("host unreachable").
std::string reply_code_text(uint8_t code);

// Runs greeting and CONNECT over a connected descriptor (blocking or not),
// all before the deadline, and reads nothing past the proxy's reply, so the
// pool's bytes (or TLS) follow on the same descriptor. False with one line
// in error, which names the destination.
bool handshake(int fd, const std::vector<uint8_t>& connect_request, const std::string& destination,
               Deadline deadline, std::string& error);

}  // namespace socks5
