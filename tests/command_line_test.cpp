/*
 * Tests the command line at two levels: some cases start the real miner program through run_miner
 * and judge its output and how it ended, others call parse_command_line and split_pool_address
 * directly. The runs pin three outcomes. A bad address or a missing option aborts, a bad option or
 * difficulty value exits with status 1, and an accepted line prints the connection settings and a
 * self-test.
 */
#include "command_line.h"

#include <gtest/gtest.h>
#include <getopt.h>
#include <signal.h>

#include "child_process.h"

namespace {

// The text that output must start with once a command line is accepted. The password appears only
// as stars, and the first hash of the self-test is that of Bitcoin's genesis block.
const std::string listing_and_self_test_for(const std::string& host, const std::string& port) {
    return "Mining pool connection parameters:\n"
           "\tPROTOCOL = stratum+tcp\n"
           "\tURL = " + host + "\n"
           "\tPORT = " + port + "\n"
           "\tWORKER_NAME = worker\n"
           "\tWORKER_PASSWORD = ********\n"
           "TEST\n"
           "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f\n"
           "8e347681059365e8d00f0903f1399d2bb92c3b4e9f28edb0aaa4def03c36e223\n"
           "END TEST\n";
}

ProcessResult run_miner(std::vector<std::string> args) {
    args.insert(args.begin(), PALVOREN_BINARY);
    return run_process(args, std::chrono::seconds(2));
}

TEST(CommandLine, AcceptedAddressesListTheirParts) {
    // The last two rows pin loose parsing: the two characters after the protocol's colon are
    // skipped even when they aren't slashes, and 1abc is read as port 1.
    const struct {
        std::string address;
        std::string host;
        std::string port;
    } cases[] = {
        {"stratum+tcp://127.0.0.1:1", "127.0.0.1", "1"},
        {"stratum+tcp://127.0.0.1:1/any/path", "127.0.0.1", "1"},
        {"stratum+tcp:xx127.0.0.1:1", "127.0.0.1", "1"},
        {"stratum+tcp://localhost:1abc", "localhost", "1"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_miner({"-o", c.address, "-u", "worker", "-p", "s3cr3t-pw"});
        // Only the start is compared, so whatever the program prints after the self-test doesn't
        // matter here.
        EXPECT_EQ(r.out.substr(0, listing_and_self_test_for(c.host, c.port).size()),
                  listing_and_self_test_for(c.host, c.port))
            << c.address;
        EXPECT_EQ(r.out.find("s3cr3t-pw"), std::string::npos);
        EXPECT_EQ(r.err.find("s3cr3t-pw"), std::string::npos);
    }
}

TEST(CommandLine, LastValueOfARepeatedOptionWins) {
    // The first address would be refused for its protocol, so a normal listing shows that only the
    // last -o is used. The line also covers a value joined to its option and a stray argument,
    // which is ignored.
    const ProcessResult r =
        run_miner({"-o", "http://x", "-u", "worker", "-p", "pw", "-ostratum+tcp://127.0.0.1:7", "ignored"});
    EXPECT_EQ(r.out.substr(0, listing_and_self_test_for("127.0.0.1", "7").size()),
              listing_and_self_test_for("127.0.0.1", "7"));
}

TEST(CommandLine, BadAddressesAbortWithOneLine) {
    const struct {
        std::string address;
        std::string message;
    } cases[] = {
        {"stratum+tcp://127.0.0.1", "No port provided.\n"},
        {"stratum+tcp://127.0.0.1/x:3333", "No port provided.\n"},
        {"stratum+tcp://:3333", "No pool URL provided.\n"},
        {"stratum+tcp://", "No pool URL provided.\n"},
        {"STRATUM+TCP://127.0.0.1:3333", "Unknown protocol STRATUM+TCP. Only support stratum+tcp.\n"},
        {"127.0.0.1:3333", "Unknown protocol 127.0.0.1. Only support stratum+tcp.\n"},
        {"http:", "Unknown protocol http. Only support stratum+tcp.\n"},
        {"stratum+tcp://127.0.0.1:abc", "Invalid port \"abc\". Expected a number from 1 to 65535.\n"},
        {"stratum+tcp://127.0.0.1:0", "Invalid port \"0\". Expected a number from 1 to 65535.\n"},
        {"stratum+tcp://127.0.0.1:65536", "Invalid port \"65536\". Expected a number from 1 to 65535.\n"},
        {"stratum+tcp://127.0.0.1:99999999999999999999",
         "Invalid port \"99999999999999999999\". Expected a number from 1 to 65535.\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_miner({"-o", c.address, "-u", "worker", "-p", "pw"});
        EXPECT_EQ(r.term_signal, SIGABRT) << c.address;
        EXPECT_EQ(r.err, c.message) << c.address;
        // Empty output means the address is judged before anything is listed.
        EXPECT_EQ(r.out, "") << c.address;
    }
}

TEST(CommandLine, MissingOrEmptyOptionsPrintUsageAndAbort) {
    const std::string usage = std::string("Usage: ") + PALVOREN_BINARY +
                              " -o [pool] -u [worker_name] -p [worker_password]\n"
                              "\t[pool]: Expected format: stratum+tcp://pool-ip:port\n"
                              "\t[worker_name]: Name for worker\n"
                              "\t[worker_password]: Any password\n";
    // An empty worker name counts as a missing one.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-o", "stratum+tcp://127.0.0.1:1", "-u", "worker"},
        {"-o", "stratum+tcp://127.0.0.1:1", "-u", "", "-p", "pw"},
        {"-u", "worker", "-p", "pw"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = run_miner(args);
        EXPECT_EQ(r.term_signal, SIGABRT);
        EXPECT_EQ(r.err, usage);
    }
}

TEST(CommandLine, BadOptionsExitWithStatusOne) {
    const struct {
        std::vector<std::string> args;
        std::string last_line;
    } cases[] = {
        {{"-u", "worker", "-p", "pw", "-o"}, "Option -o requires an argument.\n"},
        {{"-o", "stratum+tcp://127.0.0.1:1", "-u"}, "Option -u requires an argument.\n"},
        {{"-z"}, "Unknown option -z.\n"},
        {{"-\x01"}, "Unknown option character `\\x1.\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_miner(c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_status, 1);
        // The option parser's own diagnostic comes first.
        ASSERT_GE(r.err.size(), c.last_line.size());
        // Only the ending is compared, as the wording of getopt's own line belongs to the C
        // library. The size check above keeps the subtraction from wrapping below zero.
        EXPECT_EQ(r.err.substr(r.err.size() - c.last_line.size()), c.last_line);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

TEST(CommandLine, SuggestedDifficultyMustBeFiniteAndPositive) {
    // 1e-400 underflows to zero and 1e999 overflows to infinity, so checking the form of the text
    // alone wouldn't be enough. 0.5x must fail for the text left over after the number.
    for (const std::string bad : {"0", "-1", "-0.0", "nan", "inf", "1e-400", "1e999", "0.5x", "", "abc"}) {
        const ProcessResult r = run_miner({"-o", "stratum+tcp://127.0.0.1:1", "-u", "worker", "-p", "pw",
                                           "--suggest-difficulty", bad});
        EXPECT_TRUE(r.exited) << bad;
        EXPECT_EQ(r.exit_status, 1) << bad;
        EXPECT_EQ(r.err, "Invalid value \"" + bad + "\" for option --suggest-difficulty.\n");
    }
}

TEST(CommandLine, ExtensionOptionsAreOffUnlessGiven) {
    const auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"palvoren", "-o", "stratum+tcp://127.0.0.1:3333", "-u", "w", "-p", "p"});
        // The pointers refer to the strings in args, so they are collected after the insert, which
        // could move the strings.
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // getopt keeps its position in a global. Zero makes glibc start over, which is needed
        // because this lambda parses several command lines in one process.
        optind = 0;
        MinerOptions options;
        EXPECT_EQ(parse_command_line(int(argv.size()), argv.data(), options), std::nullopt);
        return options;
    };
    const MinerOptions plain = parse({});
    EXPECT_EQ(plain.suggested_difficulty, std::nullopt);
    EXPECT_FALSE(plain.version_rolling);
    EXPECT_FALSE(plain.extranonce_subscribe);

    const MinerOptions all = parse({"--suggest-difficulty", "0.001", "--version-rolling", "--extranonce-subscribe"});
    EXPECT_EQ(all.suggested_difficulty, 0.001);
    EXPECT_TRUE(all.version_rolling);
    EXPECT_TRUE(all.extranonce_subscribe);
    EXPECT_EQ(parse({"--suggest-difficulty", "16384"}).suggested_difficulty, 16384.0);
}

TEST(SplitPoolAddress, CutsProtocolHostAndPort) {
    // Splitting only cuts and judges nothing: h/x stays as the host with an empty port, and text
    // without a colon is all protocol.
    const struct {
        std::string address, protocol, host, port;
    } cases[] = {
        {"stratum+tcp://pool.example:3333", "stratum+tcp", "pool.example", "3333"},
        {"stratum+tcp://h:3333/x/y", "stratum+tcp", "h", "3333"},
        {"stratum+tcp://h/x:3333", "stratum+tcp", "h/x", ""},
        {"stratum+tcp:", "stratum+tcp", "", ""},
        {"noscheme", "noscheme", "", ""},
    };
    for (const auto& c : cases) {
        const PoolAddressParts parts = split_pool_address(c.address);
        EXPECT_EQ(parts.protocol, c.protocol) << c.address;
        EXPECT_EQ(parts.host, c.host) << c.address;
        EXPECT_EQ(parts.port_text, c.port) << c.address;
    }
}

}  // namespace
