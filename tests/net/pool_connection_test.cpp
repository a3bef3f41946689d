/*
 * Takes pool connections through their phases (resolving, connecting, proxy, TLS handshake, open)
 * and checks the phase, deadline and error line each ends with. The tests stand in for the network
 * loop: a pass calls watch, waits until the connection's deadline, then calls advance with the
 * same poll set. Local peers play the other side: listeners, a DNS server, a SOCKS5 proxy and a
 * TLS pool, some of them silent, full or refusing. Opened connections are then tested for line
 * traffic, orderly close, reset, a pool that stops reading and the amount read in one pass.
 */
#include "net/pool_connection.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/fake_dns_server.h"
#include "support/loopback_peer.h"
#include "support/socks5_proxy_process.h"
#include "support/tls_test_pool.h"

namespace {

using Clock = PoolConnection::Clock;
using Phase = PoolConnection::Phase;
using std::chrono::milliseconds;

const milliseconds io_timeout(5000);

// True for the phases before open. Open, closed and failed are not steps, so reaching one of them
// ends drive_past_steps.
bool is_step(Phase phase) {
    return phase == Phase::resolving || phase == Phase::connecting || phase == Phase::proxy ||
           phase == Phase::tls_handshake;
}

// Passes of the network loop, as the driver runs them, until done() or 10 s.
// Every step before open has a finite deadline.
bool drive_until(PoolConnection& connection, const std::function<bool()>& done) {
    // A connection can have a deadline of max, as a closed one does, so each wait below is also
    // cut at this limit. done is asked before the clock, so a result from the last pass still
    // counts.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() >= limit)
            return false;
        if (is_step(connection.phase())) {
            EXPECT_NE(connection.deadline(), Clock::time_point::max());
        }
        // A new set for each pass, because the descriptor and events to watch change from step to
        // step. advance must get the set that was waited on, since it holds the results.
        PollSet set;
        connection.watch(set);
        set.wait_until(std::min(connection.deadline(), limit));
        connection.advance(set, Clock::now());
    }
    return true;
}

// True means only that connecting is over, well or badly. Callers still have to check the phase
// for open or failed.
bool drive_past_steps(PoolConnection& connection) {
    return drive_until(connection, [&] { return !is_step(connection.phase()); });
}

// Drives the connection open and proves it reaches the listener's pool.
void expect_opens_to(PoolConnection& connection, LoopbackListener& listener) {
    ASSERT_TRUE(drive_past_steps(connection));
    ASSERT_EQ(connection.phase(), Phase::open) << connection.error();
    LoopbackPeer pool(listener.accept_one());
    EXPECT_TRUE(connection.send("subscribe\n", Clock::now()));
    EXPECT_EQ(pool.read_line(), "subscribe");
}

// Received bytes up to and with the first line feed.
std::string receive_line(PoolConnection& connection, std::string& received) {
    drive_until(connection, [&] {
        // Bytes are taken before the phase is looked at, so those that arrived in the pass that
        // closed the connection are kept.
        received += connection.take_received();
        return received.find('\n') != std::string::npos || connection.phase() != Phase::open;
    });
    // Without a line feed the drive ended because the connection left open or the 10 s ran out.
    // The fragment is returned and fails the caller's comparison.
    const size_t end = received.find('\n');
    if (end == std::string::npos)
        return received;
    std::string line = received.substr(0, end + 1);
    // What follows the line feed stays for the next call, so the caller must pass the same string
    // again. After "notify\nsecond " the first call returns "notify\n" and leaves "second "; once
    // "line\n" arrives, the next returns "second line\n".
    received.erase(0, end + 1);
    return line;
}

// Counts directory entries, so the two dot entries and the descriptor opendir itself holds are
// included. The number is only good for comparing with another call's.
size_t open_descriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir))
        ++count;
    closedir(dir);
    return count;
}

// A port nothing listens on.
uint16_t closed_port() { return LoopbackListener().port(); }

// A listener whose queue (backlog 0) is full: the kernel drops further SYNs,
// so a connect to it hangs.
class FullListener {
public:
    FullListener() : _listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) |
                      getsockname(_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) |
                      listen(_listener.get(), 0),
                  0);
        _port = ntohs(address.sin_port);
        // Connects without blocking until one attempt hangs. A connect that finishes makes its
        // socket writable within the 200 ms and has taken a place in the queue; a poll that times
        // out shows the queue is full, and the constructor returns with that attempt still
        // pending. Sixteen finished connects mean the queue cannot be filled here, which fails the
        // test.
        for (int i = 0; i < 16; ++i) {
            UniqueFd& filler = _fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd ready{filler.get(), POLLOUT, 0};
            if (poll(&ready, 1, 200) == 0)
                return;
        }
        ADD_FAILURE() << "the listener's queue never filled";
    }
    uint16_t port() const { return _port; }

private:
    UniqueFd _listener;
    uint16_t _port = 0;
    // Kept open as long as the listener, so the connections that fill its queue stay up while a
    // test uses the port.
    std::vector<UniqueFd> _fillers;
};

// Who resolves the name and who connects. direct and dns_server go straight to the pool, the
// second asking the configured DNS server; proxy_resolves hands the proxy the name, and
// resolved_here looks it up first and hands the proxy an IPv4 address.
enum class Route { direct, dns_server, proxy_resolves, resolved_here };

struct RouteCase {
    Route route;
    std::string host;
    // What the proxy prints for the CONNECT it was asked for, the port after it.
    std::string proxy_line;
};

// An empty proxy_line marks a route without a proxy, and the tests then look for no proxy output.
// The third and fourth rows share a host and differ only in what the proxy is asked for: the name
// or 127.0.0.1.
const RouteCase routes[] = {
    {Route::direct, "localhost", ""},
    {Route::dns_server, "pool.palvoren.test", ""},
    {Route::proxy_resolves, "localhost", "CONNECT name localhost "},
    {Route::resolved_here, "localhost", "CONNECT ipv4 127.0.0.1 "},
};

// Uses only the arguments the route needs, so callers pass the proxy port and DNS list for every
// route. The test CA is set on plain routes too, where no handshake uses it.
ConnectionSettings settings_for(Route route, uint16_t proxy_port, const std::string& dns_servers) {
    ConnectionSettings settings;
    settings.connect_timeout = milliseconds(5000);
    settings.tls.ca_file = test_certificate_path("ca.pem");
    if (route == Route::dns_server)
        settings.dns_servers = dns_servers;
    // The last ProxyUrl field picks the side that resolves: true sends the proxy the host name,
    // false an address found here.
    if (route == Route::proxy_resolves || route == Route::resolved_here)
        settings.proxy = ProxyUrl{"127.0.0.1", proxy_port, route == Route::proxy_resolves};
    return settings;
}

}  // namespace

TEST(PoolConnection, PlainPoolBothWaysThenItsCloseOnEveryRoute) {
    // One proxy and one DNS server serve all four routes, while the listener and connection are
    // new each time. The proxy's output is therefore matched together with the port of the current
    // listener.
    Socks5ProxyProcess proxy;
    FakeDnsServer dns(FakeDnsServer::Mode::loopback_ipv4);
    for (const RouteCase& c : routes) {
        SCOPED_TRACE(c.host + " route " + std::to_string(int(c.route)));
        LoopbackListener listener;
        PoolConnection connection({"stratum+tcp", c.host, listener.port(), false, {}},
                                  settings_for(c.route, proxy.port(), dns.server_list()), io_timeout, Clock::now());
        ASSERT_TRUE(drive_past_steps(connection));
        ASSERT_EQ(connection.phase(), Phase::open) << connection.error();
        LoopbackPeer pool(listener.accept_one());
        EXPECT_TRUE(connection.send("subscribe\n", Clock::now()));
        EXPECT_EQ(pool.read_line(), "subscribe");
        pool.send_text("notify\nsecond ");
        std::string received;
        EXPECT_EQ(receive_line(connection, received), "notify\n");
        pool.send_text("line\n");
        EXPECT_EQ(receive_line(connection, received), "second line\n");
        pool.close_now();
        EXPECT_TRUE(drive_until(connection, [&] { return connection.phase() != Phase::open; }));
        // An orderly close by the pool is closed, not failed: the error stays empty, failed_in
        // names the phase that was left, and the deadline is max because nothing more is awaited.
        EXPECT_EQ(connection.phase(), Phase::closed);
        EXPECT_EQ(connection.failed_in(), Phase::open);
        EXPECT_EQ(connection.error(), "");
        EXPECT_EQ(connection.deadline(), Clock::time_point::max());
        EXPECT_TRUE(c.proxy_line.empty() || proxy.printed(c.proxy_line + std::to_string(listener.port())));
    }
}

TEST(PoolConnection, TlsPoolOnEveryRoute) {
    Socks5ProxyProcess proxy;
    FakeDnsServer dns(FakeDnsServer::Mode::loopback_ipv4);
    for (const RouteCase& c : routes) {
        SCOPED_TRACE(c.host + " route " + std::to_string(int(c.route)));
        // What the checks at the end read is declared outside the block, so the pool and the
        // connection are both destroyed before record is looked at.
        TlsPoolRecord record;
        std::string line;
        Phase phase_at_end = Phase::open;
        {
            TlsTestPool pool("pool", record, [](SSL* ssl) {
                const std::string reply = "got " + tls_pool_read_line(ssl) + "\n";
                SSL_write(ssl, reply.data(), int(reply.size()));
                // Waits for the client's "bye", so the pool does not end the session while its
                // reply may still be unread.
                tls_pool_read_line(ssl);
            });
            // The certificate is for localhost: the name the DNS server
            // answered for is not on it, so that route goes by localhost.
            const std::string host = c.route == Route::dns_server ? "localhost" : c.host;
            PoolConnection connection({"stratum+ssl", host, pool.port(), true, {}},
                                      settings_for(c.route, proxy.port(), dns.server_list()), io_timeout,
                                      Clock::now());
            ASSERT_TRUE(drive_past_steps(connection));
            ASSERT_EQ(connection.phase(), Phase::open) << connection.error();
            EXPECT_TRUE(connection.send("subscribe\n", Clock::now()));
            std::string received;
            line = receive_line(connection, received);
            EXPECT_TRUE(connection.send("bye\n", Clock::now()));
            drive_until(connection, [&] { return connection.phase() != Phase::open; });
            phase_at_end = connection.phase();
        }
        EXPECT_EQ(line, "got subscribe\n");
        EXPECT_EQ(record.server_name, "localhost");
        EXPECT_EQ(phase_at_end, Phase::closed);
    }
}

TEST(PoolConnection, EachFailingStepIsOneLine) {
    const uint16_t closed = closed_port();
    const std::string port = std::to_string(closed);
    Socks5ProxyProcess unreachable({"--fail-with", "host-unreachable"});
    FakeDnsServer not_found(FakeDnsServer::Mode::not_found);
    // remote is the ProxyUrl field that leaves resolving to the proxy, so the same unreachable
    // proxy reports a name in one case and an address in the other.
    auto via = [](uint16_t proxy_port, bool remote) {
        ConnectionSettings settings;
        settings.proxy = ProxyUrl{"127.0.0.1", proxy_port, remote};
        return settings;
    };
    ConnectionSettings asks_dns;
    asks_dns.dns_servers = not_found.server_list();
    // Each case gives the phase that must fail and the exact line. Failing to reach the proxy
    // itself counts as connecting, while a refusal reported by the proxy counts as proxy. SOCKS5
    // stores the length of a name in one byte, so 255 is the longest it can carry; 256 is the
    // first length over that, and it fails as resolving with no lookup made.
    const struct {
        PoolUrl pool;
        ConnectionSettings settings;
        Phase phase;
        std::string error;
    } cases[] = {
        {{"stratum+tcp", "127.0.0.1", closed, false, {}}, {}, Phase::connecting,
         "Cannot connect to 127.0.0.1:" + port + ": 127.0.0.1:" + port + " connection refused"},
        {{"stratum+tcp", "localhost", closed, false, {}}, {}, Phase::connecting,
         "Cannot connect to localhost:" + port + ": 127.0.0.1:" + port + " connection refused"},
        {{"stratum+tcp", "nowhere.palvoren.test", 3333, false, {}}, asks_dns, Phase::resolving,
         "Cannot resolve nowhere.palvoren.test: Name or service not known"},
        {{"stratum+tcp", "localhost", 3333, false, {}}, via(closed, true), Phase::connecting,
         "Cannot connect to SOCKS5 proxy 127.0.0.1:" + port + ": 127.0.0.1:" + port + " connection refused"},
        {{"stratum+tcp", "localhost", 3333, false, {}}, via(unreachable.port(), true), Phase::proxy,
         "SOCKS5 proxy cannot connect to localhost:3333: host unreachable"},
        {{"stratum+tcp", "localhost", 3333, false, {}}, via(unreachable.port(), false), Phase::proxy,
         "SOCKS5 proxy cannot connect to 127.0.0.1:3333: host unreachable"},
        {{"stratum+tcp", std::string(256, 'a'), 3333, false, {}}, via(unreachable.port(), true), Phase::resolving,
         "Host name of 256 bytes cannot be sent to a SOCKS5 proxy"},
    };
    for (const auto& c : cases) {
        PoolConnection connection(c.pool, c.settings, io_timeout, Clock::now());
        EXPECT_TRUE(drive_past_steps(connection));
        EXPECT_EQ(connection.phase(), Phase::failed);
        EXPECT_EQ(connection.failed_in(), c.phase) << c.error;
        EXPECT_EQ(connection.error(), c.error);
        // A stall is about an open pool that takes no output, so a failed step must not look like
        // one. A failed connection also refuses further output instead of queueing it.
        EXPECT_FALSE(connection.send_stalled());
        EXPECT_FALSE(connection.send("late\n", Clock::now()));
    }
}

// Each of the pool's addresses is tried in turn: one refused costs nothing
// before the next, and when all fail the line names each and why. The pool
// port is free on 127.0.0.2, so that address refuses.
TEST(PoolConnection, TriesTheAddressesInTurnAndNamesEveryFailure) {
    LoopbackListener open;
    FakeDnsServer refused_first(FakeDnsServer::Mode::loopback_ipv4, {"127.0.0.2", "127.0.0.1"});
    ConnectionSettings settings;
    settings.dns_servers = refused_first.server_list();
    PoolConnection connection({"stratum+tcp", "pool.palvoren.test", open.port(), false, {}}, settings, io_timeout,
                              Clock::now());
    expect_opens_to(connection, open);

    FullListener full;
    FakeDnsServer silent_first(FakeDnsServer::Mode::loopback_ipv4, {"127.0.0.1", "127.0.0.2"});
    settings.dns_servers = silent_first.server_list();
    settings.connect_timeout = milliseconds(200);
    PoolConnection failing({"stratum+tcp", "pool.palvoren.test", full.port(), false, {}}, settings, io_timeout,
                           Clock::now());
    ASSERT_TRUE(drive_past_steps(failing));
    const std::string port = std::to_string(full.port());
    EXPECT_EQ(failing.phase(), Phase::failed);
    EXPECT_EQ(failing.error(), "Cannot connect to pool.palvoren.test:" + port + ": 127.0.0.1:" + port +
                                   " timed out after 0.2 s; 127.0.0.2:" + port + " connection refused");
}

// An IPv6 pool: connected over ::1, and written in brackets when refused.
TEST(PoolConnection, Ipv6PoolOpensAndIsNamedInBrackets) {
    LoopbackListener listener(AF_INET6);
    if (listener.port() == 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    PoolConnection connection({"stratum+tcp", "::1", listener.port(), false, {}}, ConnectionSettings{}, io_timeout,
                              Clock::now());
    expect_opens_to(connection, listener);

    // The temporary listener is destroyed at the end of this statement, which frees the port so
    // that a connect to it is refused.
    const uint16_t closed = LoopbackListener(AF_INET6).port();
    const std::string port = std::to_string(closed);
    PoolConnection refused({"stratum+tcp", "::1", closed, false, {}}, ConnectionSettings{}, io_timeout, Clock::now());
    ASSERT_TRUE(drive_past_steps(refused));
    EXPECT_EQ(refused.error(), "Cannot connect to [::1]:" + port + ": [::1]:" + port + " connection refused");
}

// Without the pool's CA the handshake fails and the pool reads nothing.
TEST(PoolConnection, UntrustedTlsPoolFailsTheHandshake) {
    TlsPoolRecord record;
    std::string error;
    Phase failed_in = Phase::open;
    {
        // The pool gets no session function, because the handshake has to fail before one could
        // run. The connection's default settings name no test CA, unlike those in the test of TLS
        // on every route.
        TlsTestPool pool("pool", record, nullptr);
        PoolConnection connection({"stratum+ssl", "localhost", pool.port(), true, {}}, ConnectionSettings{}, io_timeout,
                                  Clock::now());
        drive_past_steps(connection);
        error = connection.error();
        failed_in = connection.failed_in();
    }
    EXPECT_EQ(failed_in, Phase::tls_handshake);
    EXPECT_EQ(error, "TLS handshake with localhost failed: certificate not accepted: unable to get local issuer "
                     "certificate");
    EXPECT_FALSE(record.handshake_done);
}

// A peer that never answers costs each step its deadline and no more; the
// loop has a descriptor and a finite deadline all along, and the connection
// destroyed in that step leaves no descriptor open.
TEST(PoolConnection, SilentPeersCostEachStepItsDeadline) {
    FakeDnsServer silent_dns(FakeDnsServer::Mode::silent);
    FullListener full;
    // Neither this listener nor the next is ever accepted from. The kernel still completes the
    // connect from the listen queue, so the connection gets past connecting and then waits for a
    // proxy or TLS answer that does not come.
    LoopbackListener silent_proxy;
    LoopbackListener silent_pool;
    const milliseconds timeout(300);
    auto with = [&](std::optional<ProxyUrl> proxy, std::string dns_servers = {}) {
        ConnectionSettings settings;
        settings.connect_timeout = timeout;
        settings.proxy = std::move(proxy);
        settings.dns_servers = std::move(dns_servers);
        return settings;
    };
    const std::string full_port = std::to_string(full.port());
    const struct {
        PoolUrl pool;
        ConnectionSettings settings;
        Phase phase;
        std::string error;
    } cases[] = {
        {{"stratum+tcp", "pool.palvoren.test", 3333, false, {}}, with({}, silent_dns.server_list()), Phase::resolving,
         "Cannot resolve pool.palvoren.test: timed out after 0.3 s"},
        {{"stratum+tcp", "127.0.0.1", full.port(), false, {}}, with({}), Phase::connecting,
         "Cannot connect to 127.0.0.1:" + full_port + ": 127.0.0.1:" + full_port + " timed out after 0.3 s"},
        {{"stratum+tcp", "pool.palvoren.test", 3333, false, {}},
         with(ProxyUrl{"127.0.0.1", silent_proxy.port(), true}), Phase::proxy,
         "SOCKS5 proxy cannot connect to pool.palvoren.test:3333: timed out"},
        {{"stratum+ssl", "127.0.0.1", silent_pool.port(), true, {}}, with({}), Phase::tls_handshake,
         "TLS handshake with 127.0.0.1 failed: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Counted once the peers exist and before the connection does, so a difference afterwards
        // comes from the connection.
        const size_t descriptors = open_descriptors();
        {
            // Long enough that a slow build (sanitizers) is still in the step.
            ConnectionSettings patient = c.settings;
            patient.connect_timeout = std::chrono::seconds(30);
            PoolConnection connection(c.pool, patient, io_timeout, Clock::now());
            // The silent DNS case is meant to stay in resolving, so its drive ends before the
            // first pass. The others are only driven out of resolving, as they may start there.
            drive_until(connection, [&] { return connection.phase() != Phase::resolving || c.phase == Phase::resolving; });
            PollSet set;
            connection.watch(set);
            // A limit of now polls without sleeping. The pass lets a connect that has already
            // completed move on to the proxy or TLS step, where it must then stay.
            set.wait_until(Clock::now());
            connection.advance(set, Clock::now());
            EXPECT_EQ(connection.phase(), c.phase);
            // The clock is read after the step began, so a deadline of the step's start plus 30 s
            // cannot lie beyond this sum.
            EXPECT_LE(connection.deadline(), Clock::now() + patient.connect_timeout);
        }
        // The connection has just been destroyed in the middle of its step, with its 30 s far from
        // over.
        EXPECT_EQ(open_descriptors(), descriptors);

        const auto start = Clock::now();
        PoolConnection connection(c.pool, c.settings, io_timeout, start);
        EXPECT_TRUE(drive_past_steps(connection));
        EXPECT_EQ(connection.phase(), Phase::failed);
        EXPECT_EQ(connection.failed_in(), c.phase);
        EXPECT_EQ(connection.error(), c.error);
        // The same start was given to the constructor, so a step timed from it cannot run out
        // before start plus 300 ms.
        EXPECT_GE(Clock::now() - start, timeout);
        // Far below the connection's own default of 10 s, whatever the build.
        EXPECT_LT(Clock::now() - start, timeout + std::chrono::seconds(3));
    }
}

// The resolver's socket is what the loop waits on: an answer (here one that
// is no answer) wakes it at once.
TEST(PoolConnection, ResolvingGivesTheLoopTheResolversSocket) {
    FakeDnsServer silent_dns(FakeDnsServer::Mode::silent);
    ConnectionSettings settings;
    settings.dns_servers = silent_dns.server_list();
    PoolConnection connection({"stratum+tcp", "pool.palvoren.test", 3333, false, {}}, settings, io_timeout, Clock::now());
    // No pass has been made yet: the constructor alone has started the lookup, and its socket is
    // there to be watched.
    ASSERT_EQ(connection.phase(), Phase::resolving);
    EXPECT_LE(connection.deadline(), Clock::now() + settings.connect_timeout);
    ASSERT_TRUE(silent_dns.poke());
    PollSet set;
    connection.watch(set);
    const auto start = Clock::now();
    // The limit is 4 s and not the connection's own deadline, so a wait shorter than 1 s can only
    // have been ended by the socket.
    set.wait_until(start + std::chrono::seconds(4));
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    connection.advance(set, Clock::now());
    // The stray datagram has been handled and must neither fail the lookup nor finish it.
    EXPECT_EQ(connection.phase(), Phase::resolving);
}

// A pool that reads nothing: once the kernel's buffers are full (the test
// keeps output queued until then), queued output that makes no progress
// for io_timeout fails the connection; past max_queued_output, send itself
// fails it.
TEST(PoolConnection, PoolThatStopsReadingFailsTheConnection) {
    // Both runs fill the kernel's buffers in the same way and part after that: one goes over the
    // queue limit in a single send, the other waits for the stall.
    for (const bool overflow : {false, true}) {
        SCOPED_TRACE(overflow ? "overflow" : "stall");
        LoopbackListener listener;
        const milliseconds stall(200);
        PoolConnection connection({"stratum+tcp", "127.0.0.1", listener.port(), false, {}}, ConnectionSettings{}, stall,
                                  Clock::now());
        ASSERT_TRUE(drive_past_steps(connection));
        ASSERT_EQ(connection.phase(), Phase::open) << connection.error();
        LoopbackPeer pool(listener.accept_one());
        const std::string chunk(64 * 1024, 'x');
        // queued_output stays 0 while the kernel takes all that is sent, so the loop ends at the
        // first chunk that does not fit. The cap of 4096 chunks of 64 KiB, 256 MiB in all, keeps
        // it finite.
        for (int i = 0; i < 4096 && connection.queued_output() == 0; ++i)
            ASSERT_TRUE(connection.send(chunk, Clock::now()));
        ASSERT_GT(connection.queued_output(), 0u);
        if (overflow) {
            // Some bytes are queued already, so a further max_queued_output goes over the limit.
            // send reports this itself, without another pass, and it does not count as a stall.
            EXPECT_FALSE(connection.send(std::string(PoolConnection::max_queued_output, 'y'), Clock::now()));
            EXPECT_EQ(connection.error(), "more than 1048576 bytes wait for the pool to read them");
            EXPECT_FALSE(connection.send_stalled());
        } else {
            const auto start = Clock::now();
            EXPECT_TRUE(drive_until(connection, [&] {
                // The phase is looked at before sending, because send returns false on a failed
                // connection and would break the expectation below.
                if (connection.phase() != Phase::open)
                    return true;
                // The kernel may take more as its buffers grow: keep some queued.
                for (int i = 0; i < 64 && connection.queued_output() < 2 * chunk.size(); ++i)
                    EXPECT_TRUE(connection.send(chunk, Clock::now()));
                if (connection.queued_output() > 0) {
                    // Queued output must bring the deadline to within 200 ms, or the loop would
                    // sleep past the moment the stall has to be noticed.
                    EXPECT_LE(connection.deadline(), Clock::now() + stall);
                }
                return false;
            }));
            EXPECT_GE(Clock::now() - start, stall);
            EXPECT_TRUE(connection.send_stalled());
            EXPECT_EQ(connection.error(), "the pool took none of the queued bytes for 0.2 s");
        }
        EXPECT_EQ(connection.phase(), Phase::failed);
        EXPECT_EQ(connection.failed_in(), Phase::open);
        // A failed connection drops what it had queued, so nobody waits for output that can no
        // longer leave.
        EXPECT_EQ(connection.queued_output(), 0u);
    }
}

// A reset (the pool closes with bytes of ours unread) is a failure in the
// system's words.
TEST(PoolConnection, ResetIsAFailureInLowerCase) {
    LoopbackListener listener;
    PoolConnection connection({"stratum+tcp", "127.0.0.1", listener.port(), false, {}}, ConnectionSettings{}, io_timeout,
                              Clock::now());
    ASSERT_TRUE(drive_past_steps(connection));
    // Held as a bare descriptor, not a LoopbackPeer, because the test sets its linger option and
    // closes it by hand.
    const int peer = listener.accept_one();
    ASSERT_TRUE(connection.send("unread\n", Clock::now()));
    pollfd ready{peer, POLLIN, 0};
    // The bytes must have arrived before the close, so the poll waits for them and nothing reads
    // them.
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    // Linger switched on with a time of 0 makes close drop the connection with a reset instead of
    // the usual orderly end.
    const linger abort_now{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    close(peer);
    EXPECT_TRUE(drive_until(connection, [&] { return connection.phase() != Phase::open; }));
    EXPECT_EQ(connection.phase(), Phase::failed);
    EXPECT_EQ(connection.error(), "connection reset by peer");
}

// One pass reads at most a bounded amount, so one pool cannot keep the loop.
TEST(PoolConnection, OnePassReadsABoundedAmount) {
    LoopbackListener listener;
    PoolConnection connection({"stratum+tcp", "127.0.0.1", listener.port(), false, {}}, ConnectionSettings{}, io_timeout,
                              Clock::now());
    ASSERT_TRUE(drive_past_steps(connection));
    LoopbackPeer pool(listener.accept_one());
    const std::string flood(1 << 20, 'z');
    // A second thread writes, because 1 MiB may not fit in the socket buffers while this thread is
    // not yet reading.
    std::thread writer([&] { pool.send_text(flood); });
    size_t received = 0, largest = 0;
    // The condition runs once before each pass, so what it takes is what the pass before it read,
    // and largest is the most read in one pass.
    drive_until(connection, [&] {
        const size_t taken = connection.take_received().size();
        largest = std::max(largest, taken);
        received += taken;
        return received == flood.size();
    });
    writer.join();
    EXPECT_EQ(received, flood.size());
    // With at most 256 KiB a pass, the 1 MiB flood needs four passes or more, and the loop gets
    // its turn between them.
    EXPECT_LE(largest, size_t(256 * 1024));
}
