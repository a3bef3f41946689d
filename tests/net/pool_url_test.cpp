/*
 * Table-driven tests that pass address strings to parse_pool_url and parse_proxy_url and compare
 * either the parsed fields or the exact error text. A filled optional means the address was
 * accepted; an empty one means it was refused, with the reason in the error argument. The table
 * loops declare error afresh for each row, so text left by one row cannot satisfy the next. The
 * last test goes the other way and joins a host and port into text with host_and_port.
 */
#include "net/host_port.h"
#include "net/pool_url.h"

#include <gtest/gtest.h>

TEST(PoolUrl, AcceptedAddresses) {
    const struct {
        std::string text;
        std::string protocol;
        std::string host;
        uint16_t port;
        bool tls;
    } cases[] = {
        {"stratum+tcp://10.0.0.5:3333", "stratum+tcp", "10.0.0.5", 3333, false},
        {"stratum+tcp://10.0.0.5:3333/any/path", "stratum+tcp", "10.0.0.5", 3333, false},
        {"stratum+tcp:xx10.0.0.5:3333", "stratum+tcp", "10.0.0.5", 3333, false},
        {"stratum+tcp://10.0.0.5:3333abc", "stratum+tcp", "10.0.0.5", 3333, false},
        {"stratum+tcp://pool.example.org:65535", "stratum+tcp", "pool.example.org", 65535, false},
        {"stratum+ssl://pool.example.org:443", "stratum+ssl", "pool.example.org", 443, true},
        {"stratum+tls://127.0.0.1:1", "stratum+tls", "127.0.0.1", 1, true},
        {"stratum+tcp://[::1]:3333", "stratum+tcp", "::1", 3333, false},
        {"stratum+ssl://[2001:db8::7]:4443/path", "stratum+ssl", "2001:db8::7", 4443, true},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<PoolUrl> url = parse_pool_url(c.text, error);
        // Must be an ASSERT: the lines below dereference url, which is undefined for an empty
        // optional. A failure here ends the whole test, so later rows do not run.
        ASSERT_TRUE(url) << c.text << ": " << error;
        EXPECT_EQ(url->protocol, c.protocol) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->tls, c.tls) << c.text;
        // Success must leave error untouched, so a caller may also read an empty string as no
        // failure.
        EXPECT_EQ(error, "") << c.text;
    }
}

TEST(PoolUrl, RefusedAddressesSayWhyInOneLine) {
    const std::string only = ". Only support stratum+tcp, stratum+ssl, stratum+tls and stratum2+tcp.";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"stratum+tcp://127.0.0.1", "No port provided."},
        {"stratum+tcp://127.0.0.1/x:3333", "No port provided."},
        {"stratum+tcp://[::1]", "No port provided."},
        {"stratum+tcp://[::1]/x:3333", "No port provided."},
        {"stratum+tcp://:3333", "No pool URL provided."},
        {"stratum+tcp://", "No pool URL provided."},
        {"stratum+tcp://[]:3333", "No pool URL provided."},
        {"stratum+tcp://::1:3333", "No pool URL provided."},
        {"STRATUM+TCP://127.0.0.1:3333", "Unknown protocol STRATUM+TCP" + only},
        {"127.0.0.1:3333", "Unknown protocol 127.0.0.1" + only},
        {"http:", "Unknown protocol http" + only},
        {"a\nb://127.0.0.1:3333", "Unknown protocol a\\x0ab" + only},
        {"stratum+tcp://127.0.0.1:abc", "Invalid port \"abc\". Expected a number from 1 to 65535."},
        {"stratum+tcp://127.0.0.1:0", "Invalid port \"0\". Expected a number from 1 to 65535."},
        {"stratum+ssl://127.0.0.1:65536", "Invalid port \"65536\". Expected a number from 1 to 65535."},
        {"stratum+tcp://127.0.0.1:99999999999999999999",
         "Invalid port \"99999999999999999999\". Expected a number from 1 to 65535."},
        {"stratum+tcp://[::1:3333", "Invalid pool address \"stratum+tcp://[::1:3333\". "
                                    "Expected an IPv6 address as [address]:port."},
        {"stratum+tcp://[::1]3333", "Invalid pool address \"stratum+tcp://[::1]3333\". "
                                    "Expected an IPv6 address as [address]:port."},
    };
    for (const auto& c : cases) {
        std::string error;
        // EXPECT is enough because the result is not dereferenced, so the remaining rows still run
        // after a mismatch.
        EXPECT_FALSE(parse_pool_url(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// The key is only carried here; its form is checked where SV2 is spoken.
TEST(PoolUrl, StratumV2AddressesCarryTheAuthorityKey) {
    // The key is all the text after the first slash behind the port, so "1//x" yields "/x" with
    // the second slash kept.
    const struct {
        std::string text;
        std::string host;
        uint16_t port;
        std::string key;
    } cases[] = {
        {"stratum2+tcp://127.0.0.1:3336/9bXiEd8boQVh", "127.0.0.1", 3336, "9bXiEd8boQVh"},
        {"stratum2+tcp://[::1]:34254/abc", "::1", 34254, "abc"},
        {"stratum2+tcp://pool.example.org:1//x", "pool.example.org", 1, "/x"},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<PoolUrl> url = parse_pool_url(c.text, error);
        ASSERT_TRUE(url) << c.text << ": " << error;
        EXPECT_TRUE(url->stratum_v2());
        EXPECT_FALSE(url->tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->authority_key, c.key);
    }
    const std::string missing = "No authority key provided. Expected stratum2+tcp://host:port/AUTHORITY_PUBKEY.";
    // No slash at all and a slash with nothing after it are the same error: an empty key is never
    // accepted for this protocol.
    for (const char* text : {"stratum2+tcp://127.0.0.1:3336", "stratum2+tcp://127.0.0.1:3336/"}) {
        std::string error;
        EXPECT_FALSE(parse_pool_url(text, error)) << text;
        EXPECT_EQ(error, missing) << text;
    }
    std::string error;
    // The port is checked before the key, so an address with a key but no port is told about the
    // port.
    EXPECT_FALSE(parse_pool_url("stratum2+tcp://127.0.0.1/key", error));
    EXPECT_EQ(error, "No port provided.");
    // The same kind of path under stratum+tcp is ignored and does not end up in authority_key.
    const std::optional<PoolUrl> v1 = parse_pool_url("stratum+tcp://127.0.0.1:3333/path", error);
    ASSERT_TRUE(v1);
    EXPECT_FALSE(v1->stratum_v2());
    EXPECT_EQ(v1->authority_key, "");
}

TEST(ProxyUrl, AcceptedProxies) {
    // The scheme alone decides remote_resolution: true for socks5h, false for socks5. One bare
    // trailing slash is accepted, but the refusal table below shows that "/x" is not.
    const struct {
        std::string text;
        std::string host;
        uint16_t port;
        bool remote_resolution;
    } cases[] = {
        {"socks5h://127.0.0.1:9050", "127.0.0.1", 9050, true},
        {"socks5://localhost:1080", "localhost", 1080, false},
        {"socks5h://[::1]:9050/", "::1", 9050, true},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<ProxyUrl> proxy = parse_proxy_url(c.text, error);
        ASSERT_TRUE(proxy) << c.text << ": " << error;
        EXPECT_EQ(proxy->host, c.host) << c.text;
        EXPECT_EQ(proxy->port, c.port) << c.text;
        EXPECT_EQ(proxy->remote_resolution, c.remote_resolution) << c.text;
    }
}

// The wording depends on how far parsing got. A scheme other than the two lowercase ones is an
// "Unknown proxy", a known scheme with a malformed rest is an "Invalid proxy", and a bad port is
// quoted by itself. Unlike a pool port, a proxy port may not have text after its digits: "9050x"
// is refused.
TEST(ProxyUrl, RefusedProxiesSayWhyInOneLine) {
    const std::string expected = ". Expected socks5h://host:port or socks5://host:port.";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"http://127.0.0.1:8080", "Unknown proxy \"http://127.0.0.1:8080\"" + expected},
        {"socks4://127.0.0.1:1080", "Unknown proxy \"socks4://127.0.0.1:1080\"" + expected},
        {"127.0.0.1:9050", "Unknown proxy \"127.0.0.1:9050\"" + expected},
        {"SOCKS5H://127.0.0.1:9050", "Unknown proxy \"SOCKS5H://127.0.0.1:9050\"" + expected},
        {"socks5h://127.0.0.1", "Invalid proxy \"socks5h://127.0.0.1\"" + expected},
        {"socks5h://:9050", "Invalid proxy \"socks5h://:9050\"" + expected},
        {"socks5h://[::1:9050", "Invalid proxy \"socks5h://[::1:9050\"" + expected},
        {"socks5h://127.0.0.1:9050/x", "Invalid proxy \"socks5h://127.0.0.1:9050/x\"" + expected},
        {"socks5://127.0.0.1:9050x", "Invalid proxy port \"9050x\". Expected a number from 1 to 65535."},
        {"socks5://127.0.0.1:0", "Invalid proxy port \"0\". Expected a number from 1 to 65535."},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_proxy_url(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Without brackets "::1" and 3333 would become "::1:3333", which parse_pool_url refuses because it
// sees an empty host.
TEST(PoolUrl, HostAndPortBracketsIpv6Only) {
    EXPECT_EQ(host_and_port("pool.example.org", 3333), "pool.example.org:3333");
    EXPECT_EQ(host_and_port("127.0.0.1", 1), "127.0.0.1:1");
    EXPECT_EQ(host_and_port("::1", 3333), "[::1]:3333");
}
