/*
 * Speaks the client side of SOCKS5: free functions build and judge the messages, and Exchange puts
 * them in order. It sends the greeting, reads the method choice, sends the CONNECT request, then
 * reads the reply in two parts because its length depends on its first bytes. One buffer and one
 * progress count serve both directions, and the stage says which direction is meant. The caller
 * either moves bytes itself through output, sent, wanted and received, or lets step do so on a
 * socket.
 */
#include "net/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <sstream>

#include "net/errno_text.h"

namespace socks5 {
namespace {

constexpr uint8_t version = 5;
constexpr uint8_t no_authentication = 0;
constexpr uint8_t no_acceptable_method = 0xff;
constexpr uint8_t connect_command = 1;
constexpr uint8_t ipv4_type = 1;
constexpr uint8_t domain_type = 3;
constexpr uint8_t ipv6_type = 4;

std::string hex_byte(uint8_t value) {
    std::ostringstream text;
    // The cast matters, as a uint8_t would be streamed as a character. Values below 16 get a
    // leading zero, so 5 gives "0x05".
    text << "0x" << std::hex << (value < 16 ? "0" : "") << int(value);
    return text.str();
}

// Version, command, reserved, address type, the address field, the port.
std::vector<uint8_t> connect_request(uint8_t address_type, std::span<const uint8_t> address_field, uint16_t port) {
    // The vector starts zeroed, which leaves the reserved byte at index 2 as the 0 it must be. An
    // IPv4 request is 4 + 4 + 2 = 10 bytes.
    std::vector<uint8_t> request(4 + address_field.size() + 2);
    request[0] = version;
    request[1] = connect_command;
    request[3] = address_type;
    std::memcpy(request.data() + 4, address_field.data(), address_field.size());
    // The port goes high byte first: 3333 is sent as 13, 5.
    request[request.size() - 2] = uint8_t(port >> 8);
    request[request.size() - 1] = uint8_t(port);
    return request;
}

template <typename Address>
std::vector<uint8_t> connect_request_for(uint8_t address_type, const Address& address, uint16_t port) {
    // in_addr and in6_addr already hold their bytes in network order, so they are copied as they
    // lie in memory.
    return connect_request(address_type, std::span(reinterpret_cast<const uint8_t*>(&address), sizeof address), port);
}

}  // namespace

// Version, the number of methods offered, then the one method.
std::vector<uint8_t> greeting() { return {version, 1, no_authentication}; }

std::string method_reply_error(std::span<const uint8_t> reply) {
    if (reply.size() != 2 || reply[0] != version)
        return "not a SOCKS5 proxy (version byte " + hex_byte(reply.empty() ? 0 : reply[0]) + ")";
    if (reply[1] == no_acceptable_method)
        return "the proxy requires authentication";
    if (reply[1] != no_authentication)
        return "the proxy chose an authentication method not offered (" + hex_byte(reply[1]) + ")";
    return {};
}

std::optional<std::vector<uint8_t>> connect_request_for_host(const std::string& host, uint16_t port,
                                                             std::string& error) {
    in_addr ipv4;
    in6_addr ipv6;
    // Literals are tried before names, so that the proxy gets them as addresses and has nothing to
    // look up.
    if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1)
        return connect_request_for(ipv4_type, ipv4, port);
    if (inet_pton(AF_INET6, host.c_str(), &ipv6) == 1)
        return connect_request_for(ipv6_type, ipv6, port);
    // The length travels in a single byte, hence the limit of 255.
    if (host.empty() || host.size() > 255) {
        error = "Host name of " + std::to_string(host.size()) + " bytes cannot be sent to a SOCKS5 proxy";
        return std::nullopt;
    }
    // The address field is the length byte followed by the name, without a terminator: a
    // 12-character name makes 13 bytes and a request of 19.
    std::vector<uint8_t> name(1, uint8_t(host.size()));
    name.insert(name.end(), host.begin(), host.end());
    return connect_request(domain_type, name, port);
}

std::vector<uint8_t> connect_request_for_address(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        // sockaddr keeps the port in network order while connect_request expects host order, so it
        // is converted here and split into bytes there.
        return connect_request_for(ipv4_type, ipv4->sin_addr, ntohs(ipv4->sin_port));
    }
    assert(address.family() == AF_INET6);
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return connect_request_for(ipv6_type, ipv6->sin6_addr, ntohs(ipv6->sin6_port));
}

std::string reply_code_text(uint8_t code) {
    static const char* const texts[] = {
        "succeeded",          "general SOCKS server failure", "connection not allowed by ruleset",
        "network unreachable", "host unreachable",             "connection refused",
        "TTL expired",        "command not supported",        "address type not supported",
    };
    // The reply code is the index into the table: 4 gives "host unreachable", and from 9 on the
    // code is shown in hex.
    if (code < std::size(texts))
        return texts[code];
    return "unknown reply " + hex_byte(code);
}

size_t connect_reply_length(std::span<const uint8_t> head, std::string& error) {
    assert(head.size() == reply_head_size);
    if (head[0] != version) {
        error = "not a SOCKS5 reply (version byte " + hex_byte(head[0]) + ")";
        return 0;
    }
    // A refusal is reported before the address type is looked at, so the rest of such a reply is
    // neither needed nor waited for.
    if (head[1] != 0) {
        error = reply_code_text(head[1]);
        return 0;
    }
    // Version, reply, reserved, address type; the bound address; its port.
    switch (head[3]) {
    case ipv4_type:
        return 4 + 4 + 2;
    case ipv6_type:
        return 4 + 16 + 2;
    case domain_type:
        // head[4] is the length byte of the name, which is why the head is five bytes and not
        // four. A 20-byte name gives 27 in all.
        return 4 + 1 + size_t(head[4]) + 2;
    default:
        error = "reply with unknown address type " + hex_byte(head[3]);
        return 0;
    }
}

Exchange::Exchange(std::vector<uint8_t> connect_request, std::string destination)
    : _request(std::move(connect_request)), _destination(std::move(destination)) {
    start_sending(greeting(), Stage::greeting);
}

void Exchange::start_sending(std::vector<uint8_t> bytes, Stage stage) {
    _buffer = std::move(bytes);
    _done_bytes = 0;
    _stage = stage;
}

void Exchange::start_receiving(size_t count, Stage stage) {
    // What the buffer held before does not matter: received overwrites it from the start.
    _buffer.resize(count);
    _done_bytes = 0;
    _stage = stage;
}

std::span<const uint8_t> Exchange::output() const {
    if (_stage != Stage::greeting && _stage != Stage::request)
        return {};
    return std::span(_buffer).subspan(_done_bytes);
}

void Exchange::sent(size_t count) {
    assert(count <= output().size());
    _done_bytes += count;
    // After a partial send the stage stays, and output gives the remaining bytes next time.
    if (_done_bytes < _buffer.size())
        return;
    if (_stage == Stage::greeting)
        start_receiving(2, Stage::method_reply);
    else
        start_receiving(reply_head_size, Stage::reply_head);
}

size_t Exchange::wanted() const {
    if (_stage != Stage::method_reply && _stage != Stage::reply_head && _stage != Stage::reply_rest)
        return 0;
    return _buffer.size() - _done_bytes;
}

void Exchange::received(std::span<const uint8_t> bytes) {
    assert(bytes.size() <= wanted());
    std::memcpy(_buffer.data() + _done_bytes, bytes.data(), bytes.size());
    _done_bytes += bytes.size();
    if (_done_bytes == _buffer.size())
        on_complete_input();
}

void Exchange::on_complete_input() {
    if (_stage == Stage::method_reply) {
        const std::string why = method_reply_error(_buffer);
        if (!why.empty())
            return fail(why);
        return start_sending(_request, Stage::request);
    }
    if (_stage == Stage::reply_head) {
        std::string why;
        const size_t length = connect_reply_length(_buffer, why);
        if (length == 0)
            return fail(why);
        // The head stays in the buffer and _done_bytes stays at 5, so wanted now gives just the
        // rest: 5 more bytes for an IPv4 reply of 10. start_receiving would reset the count and
        // ask for the head again.
        _buffer.resize(length);
        _stage = Stage::reply_rest;
        if (_done_bytes < length)
            return;
    }
    _buffer.clear();
    _stage = Stage::done;
}

void Exchange::fail(const std::string& why) {
    // The first outcome stands: a late timeout can neither undo a finished exchange nor replace an
    // earlier reason.
    if (done() || failed())
        return;
    _error = "SOCKS5 proxy cannot connect to " + _destination + ": " + why;
    _buffer.clear();
    _stage = Stage::failed;
}

short Exchange::step(int fd) {
    while (!done() && !failed()) {
        const std::span<const uint8_t> bytes = output();
        if (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            const ssize_t count = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count > 0)
                sent(size_t(count));
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                return POLLOUT;
            else if (errno != EINTR)
                fail(errno_text(errno));
            continue;
        }
        // Room for the longest reply, one with a 255-byte name: 262 bytes.
        uint8_t buffer[4 + 1 + 255 + 2];
        // Reading is capped at wanted because whatever follows the reply belongs to the pool's
        // stream and has to stay in the socket. EINTR changes nothing, so the loop simply tries
        // again.
        const ssize_t count = recv(fd, buffer, std::min(sizeof buffer, wanted()), 0);
        if (count > 0)
            received(std::span(buffer, size_t(count)));
        else if (count == 0)
            fail("the proxy closed the connection");
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            return POLLIN;
        else if (errno != EINTR)
            fail(errno_text(errno));
    }
    return 0;
}

}  // namespace socks5
