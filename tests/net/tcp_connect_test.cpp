#include "net/tcp_connect.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "support/loopback_peer.h"

// The socket begin_connect gives is what the network loop polls and what a
// started program must not inherit: non-blocking and close-on-exec, over
// IPv4 and IPv6 alike.
TEST(TcpConnect, BeginConnectGivesANonBlockingCloseOnExecConnection) {
    const struct {
        int family;
        std::string host;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        LoopbackListener listener(c.family);
        if (listener.port() == 0) {
            std::cout << "No IPv6 loopback here: ::1 not tried\n";
            continue;
        }
        const std::optional<SocketAddress> address = literal_stream_address(c.host, listener.port());
        ASSERT_TRUE(address);
        std::string why;
        const UniqueFd fd = begin_connect(*address, why);
        ASSERT_TRUE(fd) << why;
        EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
        pollfd ready{fd.get(), POLLOUT, 0};
        ASSERT_EQ(poll(&ready, 1, 2000), 1);
        EXPECT_EQ(connect_outcome(fd.get()), "");
        LoopbackPeer pool(listener.accept_one());
        ASSERT_EQ(send(fd.get(), "ping\n", 5, MSG_NOSIGNAL), 5);
        EXPECT_EQ(pool.read_line(), "ping");
    }
}
