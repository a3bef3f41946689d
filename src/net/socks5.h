#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Greeting and CONNECT as an exchange of bytes, without I/O of its own: send
// what output() gives, feed what the proxy says (never more than wanted(),
// so nothing past its reply is read). Done, or failed with one line naming
// the destination: "SOCKS5 proxy cannot connect to <destination>: <why>".
class Exchange {
public:
    Exchange(std::vector<uint8_t> connect_request, std::string destination);

    bool done() const { return _stage == Stage::done; }
    bool failed() const { return _stage == Stage::failed; }
    const std::string& error() const { return _error; }

    // What to send now; empty while waiting for the proxy or when finished.
    std::span<const uint8_t> output() const;
    void sent(size_t count);
    // How many bytes the proxy's reply still has (0 while sending).
    size_t wanted() const;
    // Received bytes: at most wanted().
    void received(std::span<const uint8_t> bytes);
    // The proxy closed the connection, an I/O error, or the deadline passed
    // ("timed out"): fails with this reason.
    void fail(const std::string& why);

    // Sends and receives over the non-blocking descriptor until it would
    // block: the poll events to wait for then (POLLIN or POLLOUT), or 0 once
    // done or failed.
    short step(int fd);

private:
    enum class Stage { greeting, method_reply, request, reply_head, reply_rest, done, failed };
    void start_sending(std::vector<uint8_t> bytes, Stage stage);
    void start_receiving(size_t count, Stage stage);
    void on_complete_input();

    std::vector<uint8_t> _request;
    std::string _destination;
    Stage _stage = Stage::greeting;
    std::vector<uint8_t> _buffer;
    size_t _done_bytes = 0;
    std::string _error;
};

}  // namespace socks5
