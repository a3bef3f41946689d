#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "127.0.0.1:3333" or "[::1]:3333".
std::string socket_address_text(const SocketAddress& address);

// "Cannot resolve <host>: <reason>", the one line every failed lookup gives.
std::string cannot_resolve_line(const std::string& host, const std::string& reason);

// The address when the host is an IPv4 or IPv6 literal, which needs no
// resolver (nothing is looked up); nothing for a name.
std::optional<SocketAddress> literal_stream_address(const std::string& host, uint16_t port);

// Starts a non-blocking connect to one address: the descriptor (non-blocking,
// close-on-exec) is connecting, or connected; once poll says it is writable,
// connect_outcome tells. Empty, with why, when it failed at once.
UniqueFd begin_connect(const SocketAddress& address, std::string& why);
// For a descriptor from begin_connect that poll reported writable (or in
// error): empty when connected, else why ("connection refused").
std::string connect_outcome(int fd);
// "timed out after 10 s", for an address that did not answer in time.
std::string connect_timed_out_text(std::chrono::milliseconds timeout);

// The addresses tried in turn and why each failed, worded as one line:
// "Cannot connect to <target>: 127.0.0.1:3333 connection refused; ...".
class ConnectFailures {
public:
    void add(const SocketAddress& address, const std::string& why);
    std::string line(const std::string& target) const;

private:
    std::string _failures;
};

// Keepalive finds a peer that vanished; TCP_NODELAY sends each short line at
// once. For every pool socket, once connected.
void configure_pool_socket(int fd);
