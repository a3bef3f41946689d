/*
 * Takes NameResolver through literal addresses, the hosts file and a fake DNS server that answers,
 * refuses or stays silent. A lookup begins with start, which may already finish it; otherwise the
 * caller's loop repeats watch, wait and advance until done or failed, as drive does here. The
 * deadline tells the loop how long it may sleep. Real time passes in these tests, so the time
 * checks leave some slack.
 */
#include "net/name_resolver.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/fake_dns_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The loop's passes until the lookup ends or 10 s pass; the deadline it
// reported stays finite while it waits.
void drive(NameResolver& resolver) {
    // Keeps a lookup that never ends from hanging the test: the loop stops, and the caller's
    // checks then fail.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!resolver.done() && !resolver.failed() && Clock::now() < limit) {
        EXPECT_NE(resolver.deadline(), Clock::time_point::max());
        // The set is built anew in each pass, because the sockets to watch can change as the
        // lookup goes on. The same set goes to advance after the wait, so it can see which of them
        // became ready.
        PollSet set;
        resolver.watch(set);
        set.wait_until(std::min(resolver.deadline(), limit));
        resolver.advance(set, Clock::now());
    }
}

// The text includes the port, and IPv6 addresses stand in brackets, so one string comparison
// covers family, address and port.
std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
    std::vector<std::string> all;
    for (const SocketAddress& address : addresses)
        all.push_back(socket_address_text(address));
    return all;
}

// The default of 5 s is shorter than the 10 s of drive, so the resolver's own timeout comes first.
NameResolver::Options options(const std::string& dns_servers, milliseconds timeout = milliseconds(5000)) {
    return {dns_servers, timeout};
}

}  // namespace

// No drive is needed: start alone has to finish the lookup. The family may be left open or may
// match the literal.
TEST(NameResolver, LiteralAddressesAreDoneAtOnce) {
    const struct {
        std::string host;
        int family;
        std::string address;
    } cases[] = {
        {"127.0.0.1", AF_UNSPEC, "127.0.0.1:3333"},
        {"::1", AF_UNSPEC, "[::1]:3333"},
        {"2001:db8::7", AF_INET6, "[2001:db8::7]:3333"},
        {"192.0.2.1", AF_INET, "192.0.2.1:3333"},
    };
    for (const auto& c : cases) {
        NameResolver resolver;
        // A server that would never answer: a literal never asks it.
        resolver.start(c.host, 3333, c.family, options("127.0.0.1:9"), Clock::now());
        ASSERT_TRUE(resolver.done()) << c.host << resolver.error();
        EXPECT_EQ(texts(resolver.addresses()), std::vector<std::string>{c.address});
        // A finished lookup has nothing to wait for, and the largest time point keeps it from
        // shortening the loop's sleep.
        EXPECT_EQ(resolver.deadline(), Clock::time_point::max());
    }
}

// An address of the other family than the one asked for is no answer; no
// server is asked for it either.
TEST(NameResolver, LiteralOfTheOtherFamilyFailsAtOnce) {
    const struct {
        std::string host;
        int family;
    } cases[] = {{"::1", AF_INET}, {"127.0.0.1", AF_INET6}};
    for (const auto& c : cases) {
        NameResolver resolver;
        resolver.start(c.host, 3333, c.family, options("127.0.0.1:9"), Clock::now());
        ASSERT_TRUE(resolver.failed()) << c.host;
        EXPECT_EQ(resolver.error(), "Cannot resolve " + c.host + ": Address family for hostname not supported");
        EXPECT_TRUE(resolver.addresses().empty());
    }
}

TEST(NameResolver, LocalhostResolvesFromTheHostsFile) {
    NameResolver resolver;
    resolver.start("localhost", 3333, AF_UNSPEC, options(""), Clock::now());
    drive(resolver);
    ASSERT_TRUE(resolver.done()) << resolver.error();
    const std::vector<std::string> found = texts(resolver.addresses());
    // Either address will do, since a machine may list localhost under IPv4, IPv6 or both.
    EXPECT_TRUE(std::find(found.begin(), found.end(), "127.0.0.1:3333") != found.end() ||
                std::find(found.begin(), found.end(), "[::1]:3333") != found.end());
}

TEST(NameResolver, AnswersAndRefusalsFromTheDnsServer) {
    const struct {
        FakeDnsServer::Mode mode;
        std::vector<std::string> addresses;
        std::string error;
    } cases[] = {
        {FakeDnsServer::Mode::loopback_ipv4, {"127.0.0.1:3333"}, ""},
        {FakeDnsServer::Mode::not_found, {}, "Cannot resolve pool.palvoren.test: Name or service not known"},
    };
    for (const auto& c : cases) {
        FakeDnsServer server(c.mode);
        NameResolver resolver;
        resolver.start("pool.palvoren.test", 3333, AF_UNSPEC, options(server.server_list()), Clock::now());
        drive(resolver);
        // Both the addresses and the error are compared in each row, so a success must leave no
        // error text and a refusal no addresses.
        EXPECT_EQ(texts(resolver.addresses()), c.addresses);
        EXPECT_EQ(resolver.error(), c.error);
        // Shows that the result came from the fake server and not from some other source of names.
        EXPECT_GT(server.queries(), 0);
    }
}

// The lookup waits on c-ares's socket, which the loop polls: a datagram to
// it ends the wait at once, long before any deadline.
TEST(NameResolver, TheLoopWaitsOnTheResolversSocket) {
    FakeDnsServer server(FakeDnsServer::Mode::silent);
    NameResolver resolver;
    resolver.start("pool.palvoren.test", 3333, AF_UNSPEC, options(server.server_list()), Clock::now());
    // The silent server gives no answer, so the lookup must still be waiting; otherwise there
    // would be no socket to test.
    ASSERT_FALSE(resolver.done() || resolver.failed()) << resolver.error();
    ASSERT_TRUE(server.poke());
    PollSet set;
    resolver.watch(set);
    const auto start = Clock::now();
    // If the set missed the socket, the wait could last the full 4 s and fail the check for 1 s
    // below. Those 4 s are also less than the 5 s lookup timeout, so the timeout cannot be what
    // ends the wait.
    set.wait_until(start + std::chrono::seconds(4));
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    resolver.advance(set, Clock::now());
    // The datagram wakes the loop but does not answer the query, so the lookup has to go on.
    EXPECT_FALSE(resolver.done() || resolver.failed()) << resolver.error();
}

TEST(NameResolver, SilentServerFailsTheLookupAtItsDeadline) {
    FakeDnsServer server(FakeDnsServer::Mode::silent);
    NameResolver resolver;
    const auto start = Clock::now();
    resolver.start("pool.palvoren.test", 3333, AF_UNSPEC, options(server.server_list(), milliseconds(300)), start);
    // The time given to start is the one the timeout counts from. The deadline may be earlier, as
    // the resolver can want a turn before the timeout, but not later.
    EXPECT_LE(resolver.deadline(), start + milliseconds(300));
    drive(resolver);
    EXPECT_TRUE(resolver.failed());
    // The lower bound catches a lookup that gives up too soon. The upper one leaves room for a
    // slow machine, yet stays well below the default timeout of 5 s.
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_EQ(resolver.error(), "Cannot resolve pool.palvoren.test: timed out after 0.3 s");
    // The server was asked, so it was its silence that failed the lookup and not a query that was
    // never sent.
    EXPECT_GT(server.queries(), 0);
}

TEST(NameResolver, BadServerListFailsAtOnce) {
    NameResolver resolver;
    resolver.start("pool.palvoren.test", 3333, AF_UNSPEC, options("not a server"), Clock::now());
    ASSERT_TRUE(resolver.failed());
    // Searching backwards from position 0 can only match at the start, so this compares a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(resolver.error().rfind("Cannot resolve pool.palvoren.test: bad DNS server list \"not a server\"", 0),
              0u)
        << resolver.error();
}
