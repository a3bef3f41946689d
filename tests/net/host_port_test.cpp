/*
 * Checks the two steps that turn address text into parts: split_host_port cuts it into host,
 * optional port and path, and parse_port turns port text into a number. The split does not judge
 * the port, so text such as \":1:3333\" passes it and is left for parse_port to refuse.
 */
#include "net/host_port.h"

#include <gtest/gtest.h>

namespace {

// The path starts at the first slash, so a colon after it is no port separator. Without brackets
// the first colon ends the host, which is why \"::1:3333\" has an empty host. A bare \"node\" has
// no port, while \"node:\" has an empty one.
TEST(HostPort, SplitsHostPortAndPath) {
    const struct {
        const char* text;
        const char* host;
        std::optional<std::string> port;
        const char* path;
    } cases[] = {
        {"pool.example.org:3333", "pool.example.org", "3333", ""},
        {"10.0.0.5:3333/any/path", "10.0.0.5", "3333", "/any/path"},
        {"node", "node", std::nullopt, ""},
        {"node:", "node", "", ""},
        {"127.0.0.1/x:3333", "127.0.0.1", std::nullopt, "/x:3333"},
        {"[2001:db8::7]:4443/p", "2001:db8::7", "4443", "/p"},
        {"[::1]", "::1", std::nullopt, ""},
        {"[::1]/x:1", "::1", std::nullopt, "/x:1"},
        {"::1:3333", "", ":1:3333", ""},
        {"", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Left unset on purpose of the check below: split_host_port has to write it on success
        // too.
        BracketProblem problem;
        const std::optional<HostPortText> parts = split_host_port(c.text, problem);
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(problem, BracketProblem::none) << c.text;
        EXPECT_EQ(parts->host, c.host) << c.text;
        EXPECT_EQ(parts->port, c.port) << c.text;
        EXPECT_EQ(parts->path, c.path) << c.text;
    }
}

TEST(HostPort, RefusesBrokenBrackets) {
    const struct {
        const char* text;
        BracketProblem problem;
    } cases[] = {{"[::1:3333", BracketProblem::unclosed}, {"[::1]3333", BracketProblem::text_after}};
    for (const auto& c : cases) {
        BracketProblem problem;
        EXPECT_FALSE(split_host_port(c.text, problem)) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
    }
}

// Trailing text is accepted only on request and only after digits, so \"abc\" and \"+3333\" fail
// even then. Twenty nines must fail as out of range, not wrap into a valid port. A leading zero
// does not mean octal: \"08332\" is 8332.
TEST(HostPort, PortsFromOneTo65535) {
    const struct {
        const char* text;
        bool trailing_allowed;
        std::optional<uint16_t> port;
    } cases[] = {
        {"1", false, 1},           {"65535", false, 65535}, {"0", false, std::nullopt},
        {"65536", false, std::nullopt}, {"99999999999999999999", true, std::nullopt},
        {"", false, std::nullopt}, {"abc", true, std::nullopt}, {"+3333", true, std::nullopt},
        {"3333abc", true, 3333},   {"3333abc", false, std::nullopt}, {"08332", false, 8332},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_port(c.text, c.trailing_allowed), c.port) << c.text << " " << c.trailing_allowed;
}

}  // namespace
