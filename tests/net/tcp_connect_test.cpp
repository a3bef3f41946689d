#include "net/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cassert>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// A socket bound to a free loopback port, listening or not.
struct LoopbackSocket {
    UniqueFd fd;
    uint16_t port = 0;

    static std::optional<LoopbackSocket> bind_to(int family, bool listening, int backlog = 4) {
        LoopbackSocket bound{UniqueFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
        if (!bound.fd)
            return std::nullopt;
        sockaddr_storage storage{};
        socklen_t length;
        if (family == AF_INET) {
            auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
            ipv4->sin_family = AF_INET;
            ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *ipv4;
        } else {
            auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
            ipv6->sin6_family = AF_INET6;
            ipv6->sin6_addr = in6addr_loopback;
            length = sizeof *ipv6;
        }
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        if (bind(bound.fd.get(), address, length) != 0 || getsockname(bound.fd.get(), address, &length) != 0 ||
            (listening && listen(bound.fd.get(), backlog) != 0))
            return std::nullopt;
        bound.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        return bound;
    }
};

// Proves the descriptor is a live, non-blocking connection to the listener.
void expect_connected_to(const UniqueFd& fd, const LoopbackSocket& listener) {
    ASSERT_TRUE(fd);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    const UniqueFd accepted(accept(listener.fd.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(send(fd.get(), "ping\n", 5, MSG_NOSIGNAL), 5);
    char received[5];
    ASSERT_EQ(recv(accepted.get(), received, sizeof received, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(received, 5), "ping\n");
}

}  // namespace

TEST(TcpConnect, ConnectsOverIpv4AndIpv6Loopback) {
    const struct {
        int family;
        std::string host;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
    for (const auto& c : cases) {
        const std::optional<LoopbackSocket> listener = LoopbackSocket::bind_to(c.family, true);
        if (!listener && c.family == AF_INET6) {
            std::cout << "No IPv6 loopback here: ::1 not tried\n";
            continue;
        }
        ASSERT_TRUE(listener) << c.host;
        std::string error;
        const UniqueFd fd = tcp_connect(c.host, listener->port, milliseconds(2000), error);
        EXPECT_EQ(error, "") << c.host;
        expect_connected_to(fd, *listener);
    }
}

TEST(TcpConnect, RefusedPortGivesOneLineNamingTheAddress) {
    const std::optional<LoopbackSocket> closed = LoopbackSocket::bind_to(AF_INET, false);
    ASSERT_TRUE(closed);
    const std::string port = std::to_string(closed->port);
    std::string error;
    EXPECT_FALSE(tcp_connect("127.0.0.1", closed->port, milliseconds(2000), error));
    EXPECT_EQ(error, "Cannot connect to 127.0.0.1:" + port + ": 127.0.0.1:" + port + " connection refused");
}

// With backlog 0 and one connection nobody accepts, the kernel drops every
// further SYN: the connect neither succeeds nor fails until the time-out.
TEST(TcpConnect, SilentAddressCostsOnlyTheTimeout) {
    const std::optional<LoopbackSocket> listener = LoopbackSocket::bind_to(AF_INET, true, 0);
    ASSERT_TRUE(listener);
    std::string error;
    const UniqueFd filler = tcp_connect("127.0.0.1", listener->port, milliseconds(2000), error);
    ASSERT_TRUE(filler) << error;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tcp_connect("127.0.0.1", listener->port, milliseconds(300), error));
    const auto spent = std::chrono::steady_clock::now() - start;
    const std::string address = "127.0.0.1:" + std::to_string(listener->port);
    EXPECT_EQ(error, "Cannot connect to " + address + ": " + address + " timed out after 0.3 s");
    EXPECT_GE(spent, milliseconds(300));
    EXPECT_LT(spent, milliseconds(5000));
}

static SocketAddress loopback_address(uint16_t port) {
    std::string error;
    const std::vector<SocketAddress> addresses = resolve_stream_addresses("127.0.0.1", port, AF_INET, error);
    assert(addresses.size() == 1);
    return addresses[0];
}

TEST(TcpConnect, TriesEveryAddressInTurnAndNamesEachFailure) {
    const std::optional<LoopbackSocket> closed = LoopbackSocket::bind_to(AF_INET, false);
    const std::optional<LoopbackSocket> open = LoopbackSocket::bind_to(AF_INET, true);
    const std::optional<LoopbackSocket> silent = LoopbackSocket::bind_to(AF_INET, true, 0);
    ASSERT_TRUE(closed && open && silent);
    std::string error;
    const UniqueFd filler = connect_first({loopback_address(silent->port)}, milliseconds(2000), "silent", error);
    ASSERT_TRUE(filler) << error;

    error.clear();
    expect_connected_to(connect_first({loopback_address(closed->port), loopback_address(open->port)},
                                      milliseconds(2000), "pool", error),
                        *open);
    EXPECT_EQ(error, "");

    EXPECT_FALSE(connect_first({loopback_address(silent->port), loopback_address(closed->port)}, milliseconds(200),
                               "pool.example:3333", error));
    EXPECT_EQ(error, "Cannot connect to pool.example:3333: 127.0.0.1:" + std::to_string(silent->port) +
                         " timed out after 0.2 s; 127.0.0.1:" + std::to_string(closed->port) +
                         " connection refused");
}

TEST(TcpConnect, ResolvesNumericHostsPerFamily) {
    const struct {
        std::string host;
        int family;
        std::string text;
    } cases[] = {
        {"127.0.0.1", AF_UNSPEC, "127.0.0.1:3333"},
        {"127.0.0.1", AF_INET, "127.0.0.1:3333"},
        {"::1", AF_UNSPEC, "[::1]:3333"},
        {"::1", AF_INET6, "[::1]:3333"},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::vector<SocketAddress> addresses = resolve_stream_addresses(c.host, 3333, c.family, error);
        ASSERT_EQ(addresses.size(), 1u) << c.host << ": " << error;
        EXPECT_EQ(socket_address_text(addresses[0]), c.text);
    }
}

TEST(TcpConnect, AddressOfTheWrongFamilyDoesNotResolve) {
    std::string error;
    EXPECT_TRUE(resolve_stream_addresses("::1", 3333, AF_INET, error).empty());
    EXPECT_TRUE(error.starts_with("Cannot resolve ::1: ")) << error;
    error.clear();
    EXPECT_FALSE(tcp_connect("::1", 3333, milliseconds(100), error, AF_INET));
    EXPECT_TRUE(error.starts_with("Cannot resolve ::1: ")) << error;
}
