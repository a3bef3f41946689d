/*
 * Runs api_host_allowed over a table of Host values with one permitted name. IP literals and
 * localhost pass without being listed, with or without a port, while other names must match the
 * list as a whole.
 */
#include "app/api_host_rule.h"

#include <gtest/gtest.h>

namespace {

// A missing Host passes but an empty one does not; an address or permitted name used as the prefix
// of a longer name fails too.
TEST(ApiHostRule, LiteralsAndLocalhostPassNamesDoNot) {
    // Mixed case here and in the table shows that case is ignored on both sides.
    const std::vector<std::string> allowed = {"Rig1.lan"};
    const struct {
        std::optional<std::string_view> host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:4048", true},
        {"192.168.1.20:80", true},
        {"[::1]", true},
        {"[::1]:4048", true},
        {"::1", true},
        {"[fe80::1]:4048", true},
        {"localhost", true},
        {"LocalHost:4048", true},
        {"localhost.", true},
        {"rig1.lan:4048", true},
        {"RIG1.LAN", true},
        {std::nullopt, true},
        {"rebind.example", false},
        {"rebind.example:4048", false},
        {"localhost.rebind.example", false},
        {"127.0.0.1.nip.io", false},
        {"rig1.lan.evil", false},
        {"127.0.0.1:80x", false},
        {"127.0.0.1:", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[rebind.example]", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api_host_allowed(c.host, allowed), c.allowed) << (c.host ? *c.host : "(no Host)");
    EXPECT_FALSE(api_host_allowed("rig1.lan", {})) << "only the names given";
}

}  // namespace
