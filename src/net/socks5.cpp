#include "net/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <sstream>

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
    text << "0x" << std::hex << (value < 16 ? "0" : "") << int(value);
    return text.str();
}

// Version, command, reserved, address type, the address field, the port.
std::vector<uint8_t> connect_request(uint8_t address_type, std::span<const uint8_t> address_field, uint16_t port) {
    std::vector<uint8_t> request(4 + address_field.size() + 2);
    request[0] = version;
    request[1] = connect_command;
    request[3] = address_type;
    std::memcpy(request.data() + 4, address_field.data(), address_field.size());
    request[request.size() - 2] = uint8_t(port >> 8);
    request[request.size() - 1] = uint8_t(port);
    return request;
}

template <typename Address>
std::vector<uint8_t> connect_request_for(uint8_t address_type, const Address& address, uint16_t port) {
    return connect_request(address_type, std::span(reinterpret_cast<const uint8_t*>(&address), sizeof address), port);
}

bool wait_for(int fd, short events, Deadline deadline, std::string& error) {
    const WaitResult waited = wait_until_ready(fd, events, deadline);
    if (waited != WaitResult::ready)
        error = waited == WaitResult::timed_out ? "timed out" : errno_text(errno);
    return waited == WaitResult::ready;
}

bool send_all(int fd, std::span<const uint8_t> bytes, Deadline deadline, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(size_t(sent));
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = errno_text(errno);
            return false;
        }
        if (!wait_for(fd, POLLOUT, deadline, error))
            return false;
    }
    return true;
}

bool receive_exactly(int fd, std::span<uint8_t> bytes, Deadline deadline, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t received = recv(fd, bytes.data(), bytes.size(), 0);
        if (received > 0) {
            bytes = bytes.subspan(size_t(received));
            continue;
        }
        if (received == 0) {
            error = "the proxy closed the connection";
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = errno_text(errno);
            return false;
        }
        if (!wait_for(fd, POLLIN, deadline, error))
            return false;
    }
    return true;
}

}  // namespace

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
    if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1)
        return connect_request_for(ipv4_type, ipv4, port);
    if (inet_pton(AF_INET6, host.c_str(), &ipv6) == 1)
        return connect_request_for(ipv6_type, ipv6, port);
    if (host.empty() || host.size() > 255) {
        error = "Host name of " + std::to_string(host.size()) + " bytes cannot be sent to a SOCKS5 proxy";
        return std::nullopt;
    }
    std::vector<uint8_t> name(1, uint8_t(host.size()));
    name.insert(name.end(), host.begin(), host.end());
    return connect_request(domain_type, name, port);
}

std::vector<uint8_t> connect_request_for_address(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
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
        return 4 + 1 + size_t(head[4]) + 2;
    default:
        error = "reply with unknown address type " + hex_byte(head[3]);
        return 0;
    }
}

bool handshake(int fd, const std::vector<uint8_t>& connect_request, const std::string& destination,
               Deadline deadline, std::string& error) {
    std::string why;
    uint8_t method[2];
    std::vector<uint8_t> reply(reply_head_size);
    bool done = send_all(fd, greeting(), deadline, why) && receive_exactly(fd, method, deadline, why);
    if (done) {
        why = method_reply_error(method);
        done = why.empty() && send_all(fd, connect_request, deadline, why) &&
               receive_exactly(fd, reply, deadline, why);
    }
    if (done) {
        const size_t length = connect_reply_length(reply, why);
        done = length != 0;
        if (done) {
            reply.resize(length);
            done = receive_exactly(fd, std::span(reply).subspan(reply_head_size), deadline, why);
        }
    }
    if (!done)
        error = "SOCKS5 proxy cannot connect to " + destination + ": " + why;
    return done;
}

}  // namespace socks5
