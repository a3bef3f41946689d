/*
 * Checks how the miner reads its options, in two ways. Some tests start the built binary as a
 * child process and compare its output, exit status or ending signal; others call
 * parse_command_line inside the test process and look at the filled MinerOptions. The option
 * parser keeps its position in the global optind, so the in-process helpers reset it before a
 * call. An empty result from parse_command_line means the options were accepted, while a number is
 * the exit status to end with. Config file tests write a temporary file and pass its path with -c.
 */
#include "app/command_line.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/temp_dir_test.h"

namespace {

// Text the miner's stdout must begin with for a single pool: the listing, then the self-test
// block. Host and port are the parsed parts, not the address as typed. The worker name is fixed in
// the text, so a caller has to start the miner with the user "worker".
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

// The list is taken by value, so putting the program path in front leaves the caller's arguments
// alone. That path becomes argv[0], which the usage text repeats.
ProcessResult run_miner(std::vector<std::string> args) {
    args.insert(args.begin(), PALVOREN_BINARY);
    return run_process(args, std::chrono::seconds(2));
}

// The parser is lenient in three ways that these cases pin down: a path after the port is dropped,
// the two characters after the protocol's colon are skipped whatever they are ("xx" passes like
// "//"), and a port is read from its leading digits, so "1abc" gives 1.
TEST(CommandLine, AcceptedAddressesListTheirParts) {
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
        // Only the beginning is compared, because the miner goes on to print more once it starts.
        // If the output is shorter than the expected text, substr returns all of it and the
        // comparison fails with both texts shown.
        EXPECT_EQ(r.out.substr(0, listing_and_self_test_for(c.host, c.port).size()),
                  listing_and_self_test_for(c.host, c.port))
            << c.address;
        // The masked listing covers just the start of the output, so the whole of both streams is
        // searched for the password as well.
        EXPECT_EQ(r.out.find("s3cr3t-pw"), std::string::npos);
        EXPECT_EQ(r.err.find("s3cr3t-pw"), std::string::npos);
    }
}

// Each pool is listed in the same form; no password shows, whichever pool it belongs to.
TEST(CommandLine, EveryPoolIsListedWithItsPasswordMasked) {
    // The second address also shows that the brackets around an IPv6 host are removed for the
    // listing: "[::1]:8" becomes URL ::1 and PORT 8.
    const ProcessResult r = run_miner({"-o", "stratum+tcp://127.0.0.1:7", "-u", "worker", "-p", "first-pw-81",
                                       "-o", "stratum+ssl://[::1]:8", "-u", "backup", "-p", "second-pw-82"});
    // The first pool stands under the general heading and the second under "Backup pool 2:", so
    // the numbering counts the first pool as 1. The closing TEST line proves that nothing else is
    // listed between the pools and the self-test.
    const std::string listing = "Mining pool connection parameters:\n"
                                "\tPROTOCOL = stratum+tcp\n\tURL = 127.0.0.1\n\tPORT = 7\n"
                                "\tWORKER_NAME = worker\n\tWORKER_PASSWORD = ********\n"
                                "Backup pool 2:\n"
                                "\tPROTOCOL = stratum+ssl\n\tURL = ::1\n\tPORT = 8\n"
                                "\tWORKER_NAME = backup\n\tWORKER_PASSWORD = ********\n"
                                "TEST\n";
    EXPECT_EQ(r.out.substr(0, listing.size()), listing);
    for (const char* secret : {"first-pw-81", "second-pw-82"}) {
        EXPECT_EQ(r.out.find(secret), std::string::npos);
        EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
}

TEST(CommandLine, BadAddressesAbortWithOneLine) {
    const std::string only_support = ". Only support stratum+tcp, stratum+ssl, stratum+tls and stratum2+tcp.\n";
    const struct {
        std::string address;
        std::string message;
    } cases[] = {
        {"stratum+tcp://127.0.0.1", "No port provided.\n"},
        {"stratum+tcp://127.0.0.1/x:3333", "No port provided.\n"},
        {"stratum+tcp://:3333", "No pool URL provided.\n"},
        {"stratum+tcp://", "No pool URL provided.\n"},
        {"STRATUM+TCP://127.0.0.1:3333", "Unknown protocol STRATUM+TCP" + only_support},
        {"127.0.0.1:3333", "Unknown protocol 127.0.0.1" + only_support},
        {"http:", "Unknown protocol http" + only_support},
        {"stratum+tcp://127.0.0.1:abc", "Invalid port \"abc\". Expected a number from 1 to 65535.\n"},
        {"stratum+tcp://127.0.0.1:0", "Invalid port \"0\". Expected a number from 1 to 65535.\n"},
        {"stratum+tcp://127.0.0.1:65536", "Invalid port \"65536\". Expected a number from 1 to 65535.\n"},
        {"stratum+tcp://127.0.0.1:99999999999999999999",
         "Invalid port \"99999999999999999999\". Expected a number from 1 to 65535.\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_miner({"-o", c.address, "-u", "worker", "-p", "pw"});
        // A bad address ends the process by SIGABRT, not by an exit status, unlike the bad option
        // values tested further down.
        EXPECT_EQ(r.term_signal, SIGABRT) << c.address;
        EXPECT_EQ(r.err, c.message) << c.address;
        // An empty stdout shows that the address is checked before the pool listing is printed.
        EXPECT_EQ(r.out, "") << c.address;
    }
}

// An option given with an empty value counts as missing: -u "" leads to the same usage text as
// leaving out -p or -o. The text goes to stderr and the process aborts.
TEST(CommandLine, MissingOrEmptyOptionsPrintUsageAndAbort) {
    // The program name in the usage line is the path the process was started with, which run_miner
    // sets to PALVOREN_BINARY.
    const std::string usage = std::string("Usage: ") + PALVOREN_BINARY +
                              " -o [pool] -u [worker_name] -p [worker_password]\n"
                              "\t[pool]: Expected format: stratum+tcp://pool-ip:port\n"
                              "\t[worker_name]: Name for worker\n"
                              "\t[worker_password]: Any password\n";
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

// An unknown short option, or a short option without its argument, is a normal exit with status 1.
// A character that cannot be printed is shown as a hexadecimal escape, so the byte 1 appears as
// \x1.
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
        // The tail of stderr is compared, since the text of the first line belongs to the C
        // library. The size check above is an ASSERT because a shorter stderr would make the
        // unsigned subtraction wrap round, and substr would then throw.
        EXPECT_EQ(r.err.substr(r.err.size() - c.last_line.size()), c.last_line);
        // Two newlines mean one line from the option parser and one from the miner.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

// Solo mining needs a good payout address and a login to the node; anything
// else ends the miner before it starts, with one line.
TEST(CommandLine, SoloOptionsAreCheckedBeforeStart) {
    const std::string address = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
    // Each case leaves one thing wrong: no payout address, an address without its first character,
    // a password missing from the login, a tag of 21 characters, and a path in the node address.
    // The last two log in with --rpc-cookie, so a cookie file takes the place of both -u and -p.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-o", "http://127.0.0.1:1", "-u", "u", "-p", "p"},
         "Solo mining needs --coinbase-addr ADDRESS: the address the block reward goes to.\n"},
        {{"-o", "http://127.0.0.1:1", "-u", "u", "-p", "p", "--coinbase-addr", address.substr(1)},
         "Invalid --coinbase-addr: address \"" + address.substr(1) + "\" refused: "},
        {{"-o", "http://127.0.0.1:1", "-u", "u", "--coinbase-addr", address},
         "Solo mining needs the node's RPC login: -u USER -p PASSWORD, or --rpc-cookie FILE.\n"},
        {{"-o", "http://127.0.0.1:1", "--rpc-cookie", "c", "--coinbase-addr", address, "--coinbase-tag",
          std::string(21, 'x')},
         "Invalid value \"" + std::string(21, 'x') + "\" for option --coinbase-tag.\n"},
        {{"-o", "http://127.0.0.1:1/wallet", "--rpc-cookie", "c", "--coinbase-addr", address}, "node address "},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_miner(c.args);
        EXPECT_TRUE(r.exited) << c.error;
        EXPECT_EQ(r.exit_status, 1) << c.error;
        // Only the start is compared, because two of the expected texts stop where a more detailed
        // reason follows. The newline count below still makes sure that the reason stays on the
        // same line.
        EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "") << c.error;
    }
}

// Several of these texts are well-formed numbers and fail on their value alone. As a double,
// 1e-400 is too small and becomes 0, and 1e999 is too large and becomes infinity; nan and inf are
// read but are not finite. "0.5x" has a valid beginning, so the whole text has to be used up,
// unlike the port in a pool address.
TEST(CommandLine, SuggestedDifficultyMustBeFiniteAndPositive) {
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
        // The arguments are complete before their addresses are taken below. Inserting afterwards
        // would move the strings and leave argv pointing at old storage.
        args.insert(args.begin(), {"palvoren", "-o", "stratum+tcp://127.0.0.1:3333", "-u", "w", "-p", "p"});
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // With the GNU C library, 0 makes getopt start afresh and forget its place in the previous
        // argument list; 1 would not reset all of its inner state.
        optind = 0;
        MinerOptions options;
        EXPECT_EQ(parse_command_line(int(argv.size()), argv.data(), options), std::nullopt);
        return options;
    };
    const MinerOptions plain = parse({});
    // Not giving the option leaves no value at all, which can be told apart from a difficulty of
    // 0.
    EXPECT_EQ(plain.suggested_difficulty, std::nullopt);
    EXPECT_FALSE(plain.version_rolling);
    EXPECT_FALSE(plain.extranonce_subscribe);

    const MinerOptions all = parse({"--suggest-difficulty", "0.001", "--version-rolling", "--extranonce-subscribe"});
    // Compared exactly: the option text has to give the same double as the literal 0.001.
    EXPECT_EQ(all.suggested_difficulty, 0.001);
    EXPECT_TRUE(all.version_rolling);
    EXPECT_TRUE(all.extranonce_subscribe);
    EXPECT_EQ(parse({"--suggest-difficulty", "16384"}).suggested_difficulty, 16384.0);
}

// Parses in this process; the option parser is reset for each call.
struct Parsed {
    // Empty when the options were accepted and the miner may go on, otherwise the status it should
    // exit with.
    std::optional<int> exit_status;
    MinerOptions options;
    // What was written to stderr during the parse, including lines from the option parser itself.
    std::string err;
};

// Gives a parse result together with its stderr output, without the cost of a child process. It
// suits outcomes that return; an input that aborts would end the whole test program, so those
// tests go through run_miner.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "palvoren");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // An argument vector ends with a null pointer, as in main. It is not an argument itself, which
    // is why the count below comes from args and not from argv.
    argv.push_back(nullptr);
    optind = 0;
    Parsed parsed;
    // GoogleTest allows one stderr capture at a time, so each start needs its matching
    // GetCapturedStderr, with no return in between.
    testing::internal::CaptureStderr();
    parsed.exit_status = parse_command_line(int(args.size()), argv.data(), parsed.options);
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// A complete and valid pool. Tests add the option they are about, so a refusal can only come from
// that option.
const std::vector<std::string> pool_options = {"-o", "stratum+tcp://127.0.0.1:1", "-u", "worker", "-p", "pw"};

// The pool goes in front, which keeps the tested options last and in their given order.
std::vector<std::string> with_pool(std::vector<std::string> args) {
    args.insert(args.begin(), pool_options.begin(), pool_options.end());
    return args;
}

// The second case shows that user and password are inherited separately. Pool b gives neither and
// takes ua and pa; pool c gives only -u uc, so it keeps its own user and still gets the password
// pa. In the third case, credentials before the first -o go to the first pool.
TEST(CommandLine, CredentialsBelongToThePoolBeforeThemOrComeFromThePreviousPool) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::vector<std::string>> pools;  // address, user, password
    } cases[] = {
        {{"-o", "stratum+tcp://a:1", "-u", "ua", "-p", "pa", "-o", "stratum+ssl://b:2", "-u", "ub", "-p", "pb"},
         {{"stratum+tcp://a:1", "ua", "pa"}, {"stratum+ssl://b:2", "ub", "pb"}}},
        {{"-o", "stratum+tcp://a:1", "-u", "ua", "-p", "pa", "-o", "stratum+tls://b:2", "-o", "stratum+tcp://c:3",
          "-u", "uc"},
         {{"stratum+tcp://a:1", "ua", "pa"}, {"stratum+tls://b:2", "ua", "pa"}, {"stratum+tcp://c:3", "uc", "pa"}}},
        {{"-u", "ua", "-p", "pa", "-o", "stratum+tcp://a:1"}, {{"stratum+tcp://a:1", "ua", "pa"}}},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
        // Has to stop the test on a mismatch, because the loop below indexes the parsed pools by
        // the expected count.
        ASSERT_EQ(p.options.pools.size(), c.pools.size());
        for (size_t i = 0; i < c.pools.size(); ++i) {
            EXPECT_EQ(p.options.pools[i].address, c.pools[i][0]);
            EXPECT_EQ(p.options.pools[i].user, c.pools[i][1]) << c.pools[i][0];
            EXPECT_EQ(p.options.pools[i].password, c.pools[i][2]) << c.pools[i][0];
        }
    }
    // The protocol stratum+ssl turns on TLS, and the host is stored without its brackets, so the
    // colons of the IPv6 address are not mistaken for the one before the port.
    const Parsed tls = parse({"-o", "stratum+ssl://[::1]:4333", "-u", "w", "-p", "p"});
    ASSERT_EQ(tls.options.pools.size(), 1u);
    EXPECT_TRUE(tls.options.pools[0].url.tls);
    EXPECT_EQ(tls.options.pools[0].url.host, "::1");
    EXPECT_EQ(tls.options.pools[0].url.port, 4333);
}

// Covers the defaults, then given values, then refused ones. The settings are asked for through
// connection_settings(), so the conversion from option values is tested along with the parsing.
TEST(CommandLine, ConnectionOptionsFillTheSettings) {
    Parsed p = parse(with_pool({}));
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_EQ(p.options.connection_settings().connect_timeout, std::chrono::milliseconds(10000));
    EXPECT_FALSE(p.options.connection_settings().proxy);
    EXPECT_EQ(p.options.failover_after, 3u);
    EXPECT_EQ(p.options.failback_seconds, 60);

    const std::string ca_file = (std::filesystem::temp_directory_path() / "palvoren-test-ca.pem").string();
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before the parse. It must exist, since a path that cannot be found is refused
    // further down.
    std::ofstream(ca_file) << "-----BEGIN CERTIFICATE-----\n";
    p = parse(with_pool({"--proxy", "socks5h://127.0.0.1:9050", "--tls-ca", ca_file, "--connect-timeout",
                         "2.5", "--failover-after", "1", "--failback", "15"}));
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    const ConnectionSettings settings = p.options.connection_settings();
    // The option is in seconds and may have a fraction: 2.5 becomes 2500 milliseconds.
    EXPECT_EQ(settings.connect_timeout, std::chrono::milliseconds(2500));
    ASSERT_TRUE(settings.proxy);
    EXPECT_EQ(settings.proxy->port, 9050);
    // The scheme socks5h leaves the lookup of host names to the proxy; plain socks5, used in a
    // config file test below, gives false here.
    EXPECT_TRUE(settings.proxy->remote_resolution);
    EXPECT_EQ(settings.tls.ca_file, ca_file);
    std::filesystem::remove(ca_file);
    EXPECT_EQ(p.options.failover_after, 1u);
    EXPECT_EQ(p.options.failback_seconds, 15);

    // Each entry is an option and its value, from which the expected message is built. A proxy
    // needs a SOCKS scheme and a port. The value "-1" is taken as the argument of --failback and
    // not as another option, so it reaches the range check.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--proxy", "http://127.0.0.1:8080"}, {"--proxy", "socks5h://127.0.0.1"}, {"--tls-ca", ""},
             {"--tls-ca", "/nonexistent/ca.pem"},
             {"--connect-timeout", "0"}, {"--failover-after", "0"}, {"--failback", "-1"}}) {
        p = parse(with_pool(bad));
        EXPECT_EQ(p.exit_status, 1) << bad[0];
        EXPECT_EQ(p.err, "Invalid value \"" + bad[1] + "\" for option " + bad[0] + ".\n");
    }
}

// Without these options the three fields must test as false; with them, the fractions have to
// survive unrounded.
TEST(CommandLine, HomeOptionsFillTheirFields) {
    Parsed p = parse(with_pool({}));
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_FALSE(p.options.max_temp_c);
    EXPECT_FALSE(p.options.pause_on_battery);
    EXPECT_FALSE(p.options.power_price);
    p = parse(with_pool({"--max-temp", "82.5", "--pause-on-battery", "--power-price", "0.31"}));
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_EQ(p.options.max_temp_c, 82.5);
    EXPECT_TRUE(p.options.pause_on_battery);
    EXPECT_EQ(p.options.power_price, 0.31);
}

TEST(CommandLine, NewOptionsFillTheirFields) {
    Parsed p = parse(with_pool({"-q", "--summary-interval", "5", "--api", "127.0.0.1:9100", "--priority", "normal"}));
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_TRUE(p.options.quiet);
    EXPECT_EQ(p.options.summary_interval(), 5);
    EXPECT_EQ(p.options.api_host, "127.0.0.1");
    EXPECT_EQ(p.options.api_port, 9100);
    EXPECT_EQ(p.options.priority, ThreadPriority::normal);

    // The engine is kept as typed, with the part after the colon still attached.
    for (const char* engine : {"generic", "generic:1"}) {
        p = parse(with_pool({"--engine", engine}));
        ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
        EXPECT_EQ(p.options.engine, engine);
    }

    p = parse(with_pool({"--state-dir", "/var/tmp/palvoren-state"}));
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_EQ(p.options.state_dir, "/var/tmp/palvoren-state");

    // The long names have to act like -o, -u, -p and -q. The pool's credentials also appear as
    // worker_name and worker_password, and the brackets of the IPv6 API host are removed.
    p = parse({"--url", "stratum+tcp://h:1", "--user", "w", "--pass", "pw", "--quiet", "--api", "[::1]:80"});
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_EQ(p.options.pools.at(0).url.host, "h");
    EXPECT_EQ(p.options.worker_name, "w");
    EXPECT_EQ(p.options.worker_password, "pw");
    EXPECT_EQ(p.options.api_host, "::1");
    EXPECT_EQ(p.options.api_port, 80);

    // Repeated --api-allow-host options add to the list, and one value may hold several names
    // separated by commas. The two options here give three names, in the order given and with
    // their capitals kept.
    p = parse(with_pool({"--api-max-clients", "4", "--api-allow-host", "miner1", "--api-allow-host",
                         "miner1.lan,Rig-2"}));
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_EQ(p.options.api_max_clients, 4u);
    EXPECT_EQ(p.options.api_allowed_hosts, (std::vector<std::string>{"miner1", "miner1.lan", "Rig-2"}));

    // The defaults come last, after parses that changed these fields, so they would also expose a
    // value carried over from one call to the next.
    p = parse(pool_options);
    EXPECT_FALSE(p.options.quiet);
    EXPECT_EQ(p.options.api_max_clients, 32u);
    EXPECT_TRUE(p.options.api_allowed_hosts.empty());
    EXPECT_EQ(p.options.api_host, "");
    EXPECT_EQ(p.options.priority, ThreadPriority::idle);
    EXPECT_EQ(p.options.state_dir, "");
}

// The interval is worked out from two options. An explicit value wins, even 0, so "-q
// --summary-interval 0" gives 0 and not 60. Without one the result is 60 when quiet and 0
// otherwise, which requires the code to tell "not given" from "given as 0".
TEST(CommandLine, SummaryIntervalDefaultsToAMinuteOnlyWhenQuiet) {
    const struct {
        std::vector<std::string> args;
        double seconds;
    } cases[] = {
        {{}, 0},
        {{"-q"}, 60},
        {{"-q", "--summary-interval", "0"}, 0},
        {{"--summary-interval", "2.5"}, 2.5},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(with_pool(c.args));
        ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
        EXPECT_EQ(p.options.summary_interval(), c.seconds);
    }
}

// Each bad value is one line on stderr and status 1, never an abort.
TEST(CommandLine, BadOptionValuesExitWithOneLine) {
    // Beside plain nonsense, the table holds values just outside a limit, such as port 65536 or
    // 1025 API clients, and forms that are ambiguous or incomplete: "::1:9100" lacks the brackets
    // that separate an IPv6 host from its port, "generic:" has nothing after the colon, and "a,,b"
    // contains an empty name. The message repeats the option as typed, so -t and --threads are
    // named differently.
    const struct {
        std::vector<std::string> args;
        std::string line;  // empty: the option parser's own line
    } cases[] = {
        {{"--engine", "bogus"}, "Invalid value \"bogus\" for option --engine."},
        {{"--engine", ""}, "Invalid value \"\" for option --engine."},
        {{"--engine", "generic:9"}, "Invalid value \"generic:9\" for option --engine."},
        {{"--engine", "generic:"}, "Invalid value \"generic:\" for option --engine."},
        {{"--engine", "generic:1x"}, "Invalid value \"generic:1x\" for option --engine."},
        {{"--engine", ":1"}, "Invalid value \":1\" for option --engine."},
        {{"--engine"}, ""},
        {{"--bogus"}, ""},
        {{"--summary-interval", "-1"}, "Invalid value \"-1\" for option --summary-interval."},
        {{"--summary-interval", "soon"}, "Invalid value \"soon\" for option --summary-interval."},
        {{"--api", "127.0.0.1"}, "Invalid value \"127.0.0.1\" for option --api."},
        {{"--api", "127.0.0.1:0"}, "Invalid value \"127.0.0.1:0\" for option --api."},
        {{"--api", "127.0.0.1:65536"}, "Invalid value \"127.0.0.1:65536\" for option --api."},
        {{"--api", ":9100"}, "Invalid value \":9100\" for option --api."},
        {{"--api", "::1:9100"}, "Invalid value \"::1:9100\" for option --api."},
        {{"--priority", "high"}, "Invalid value \"high\" for option --priority."},
        {{"--api-max-clients", "0"}, "Invalid value \"0\" for option --api-max-clients."},
        {{"--api-max-clients", "1025"}, "Invalid value \"1025\" for option --api-max-clients."},
        {{"--api-allow-host", ""}, "Invalid value \"\" for option --api-allow-host."},
        {{"--api-allow-host", "a,,b"}, "Invalid value \"a,,b\" for option --api-allow-host."},
        {{"--api-allow-host", "evil/host"}, "Invalid value \"evil/host\" for option --api-allow-host."},
        {{"-t", "abc"}, "Invalid value \"abc\" for option -t."},
        {{"--threads", "2000"}, "Invalid value \"2000\" for option --threads."},
        {{"--pool-timeout", "0"}, "Invalid value \"0\" for option --pool-timeout."},
        {{"-c", ""}, "Invalid value \"\" for option -c."},
        {{"--state-dir", ""}, "Invalid value \"\" for option --state-dir."},
        {{"--max-temp", "hot"}, "Invalid value \"hot\" for option --max-temp."},
        {{"--max-temp", "800"}, "Invalid value \"800\" for option --max-temp."},
        {{"--max-temp", "nan"}, "Invalid value \"nan\" for option --max-temp."},
        {{"--power-price", "-0.1"}, "Invalid value \"-0.1\" for option --power-price."},
        {{"--power-price", "inf"}, "Invalid value \"inf\" for option --power-price."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {PALVOREN_BINARY};
        // The valid pool comes first and the case last, so "--engine" without a value really is
        // the final argument and cannot take a following one as its value.
        args.insert(args.end(), pool_options.begin(), pool_options.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_process(args);
        EXPECT_TRUE(r.exited) << c.args[0];
        EXPECT_EQ(r.exit_status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        // Exactly one line, also when the option parser has already written its own; the miner
        // must not add a second one, as it does for bad short options.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The wording of the option parser's own line is left to the C library, so it is only
        // required to name the option.
        if (!c.line.empty())
            EXPECT_EQ(r.err, c.line + "\n");
        else
            EXPECT_NE(r.err.find(c.args[0]), std::string::npos) << r.err;
    }
}

using ConfigOptionTest = TempDirTest;

// The first parse takes everything from the file, the second mixes both sources. File keys are the
// long option names without their dashes, and their values end up in the same fields.
TEST_F(ConfigOptionTest, FileCompletesTheCommandLineWhichWins) {
    const std::string path = write(R"({"url": "stratum+tcp://127.0.0.1:3333", "user": "file-worker",
                                       "pass": "file-pw", "threads": 3, "quiet": true, "summary-interval": 30,
                                       "api": "127.0.0.1:9100", "priority": "normal", "engine": "generic",
                                       "stats-interval": 2, "pool-timeout": 45, "state-dir": "none"})");
    Parsed p = parse({"-c", path});
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    // The file holds a password, so an empty stderr also means that no warning about its
    // permissions was raised.
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.options.config_path, path);
    EXPECT_EQ(p.options.pools.at(0).url.host, "127.0.0.1");
    EXPECT_EQ(p.options.pools.at(0).url.port, 3333);
    EXPECT_EQ(p.options.worker_name, "file-worker");
    EXPECT_EQ(p.options.worker_password, "file-pw");
    EXPECT_EQ(p.options.threads, 3u);
    EXPECT_TRUE(p.options.quiet);
    EXPECT_EQ(p.options.summary_interval(), 30);
    EXPECT_EQ(p.options.api_port, 9100);
    EXPECT_EQ(p.options.priority, ThreadPriority::normal);
    EXPECT_EQ(p.options.engine, "generic");
    EXPECT_EQ(p.options.stats_interval_seconds, 2);
    EXPECT_EQ(p.options.pool_timeout_seconds, 45);
    EXPECT_EQ(p.options.state_dir, "none");

    // The command line wins, wherever -c stands among the options.
    p = parse({"-u", "cli-worker", "-c", path, "-t", "1", "--summary-interval", "0"});
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    EXPECT_EQ(p.options.worker_name, "cli-worker");
    // Precedence works option by option: the user comes from the command line while the password
    // is still the one in the file.
    EXPECT_EQ(p.options.worker_password, "file-pw");
    EXPECT_EQ(p.options.threads, 1u);
    // The file sets quiet and an interval of 30, yet the 0 from the command line counts: neither
    // the file's value nor the quiet default of 60 may replace it.
    EXPECT_EQ(p.options.summary_interval(), 0);
}

// The second pool in the file has no password and takes "pa" from the pool before it, by the same
// rule as on the command line.
TEST_F(ConfigOptionTest, PoolListGivesEachPoolUnlessTheCommandLineGivesPools) {
    const std::string path = write(R"({"pools": [{"url": "stratum+ssl://a:1", "user": "ua", "pass": "pa"},
                                                 {"url": "stratum+tcp://b:2", "user": "ub"}],
                                       "failover-after": 2, "failback": 30, "proxy": "socks5://127.0.0.1:1080"})");
    Parsed p = parse({"-c", path});
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    ASSERT_EQ(p.options.pools.size(), 2u);
    EXPECT_EQ(p.options.pools[0].address, "stratum+ssl://a:1");
    EXPECT_EQ(p.options.pools[1].user, "ub");
    EXPECT_EQ(p.options.pools[1].password, "pa");
    EXPECT_EQ(p.options.failover_after, 2u);
    EXPECT_EQ(p.options.failback_seconds, 30);
    EXPECT_FALSE(p.options.proxy->remote_resolution);

    p = parse({"-c", path, "-o", "stratum+tcp://c:3", "-u", "uc", "-p", "pc"});
    ASSERT_EQ(p.exit_status, std::nullopt) << p.err;
    // A pool on the command line replaces the whole list of the file; it is not put in front of it
    // or added to it.
    ASSERT_EQ(p.options.pools.size(), 1u);
    EXPECT_EQ(p.options.pools[0].address, "stratum+tcp://c:3");

    // An empty list, an entry without url, an entry with an unknown key, a url that is not a
    // string, and a value that is not a list are all refused with the same message.
    for (const char* bad : {R"({"pools": []})", R"({"pools": [{"user": "u"}]})",
                                   R"({"pools": [{"url": "stratum+tcp://a:1", "port": 3}]})",
                                   R"({"pools": [{"url": 5}]})", R"({"pools": "stratum+tcp://a:1"})"}) {
        const Parsed refused = parse({"-c", write(bad)});
        EXPECT_EQ(refused.exit_status, 1) << bad;
        EXPECT_NE(refused.err.find("the value of \"pools\" must be a list of"), std::string::npos) << refused.err;
    }
}

TEST_F(ConfigOptionTest, BadFilesExitWithOneLineNamingTheFile) {
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"{\"url\": \"x\",\n \"pass\": secret-pw}", "line 2, column 10: syntax error while parsing value."},
        {R"({"threads": 5000})", "invalid value \"5000\" for \"threads\"."},
        {R"({"engine": "bogus"})", "invalid value \"bogus\" for \"engine\"."},
        {R"({"quiet": "yes"})", "the value of \"quiet\" must be true or false."},
        {R"({"config": "other.json"})", "unknown key \"config\"."},
        {R"({"benchmark": 5})", "unknown key \"benchmark\"."},
        {R"({"pass": ["secret-pw"]})", "the value of \"pass\" must be a string."},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text);
        const Parsed p = parse({"-c", path});
        EXPECT_EQ(p.exit_status, 1) << c.text;
        EXPECT_EQ(p.err, "Config file \"" + path + "\": " + c.problem + "\n");
    }
    const Parsed missing = parse({"-c", _dir + "/none.json"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "Config file \"" + _dir + "/none.json\": cannot read it: No such file or directory.\n");
}

// The warning does not stop the miner: the parse still succeeds, and the line on stderr is the
// only effect.
TEST_F(ConfigOptionTest, APasswordReadableByOthersIsWarnedAbout) {
    const std::string path =
        write(R"({"url": "stratum+tcp://127.0.0.1:3333", "user": "w", "pass": "secret-pw"})", 0644);
    const Parsed p = parse({"-c", path});
    ASSERT_EQ(p.exit_status, std::nullopt);
    EXPECT_EQ(p.err, "Warning: config file \"" + path +
                         "\" holds a password and can be read by other users (chmod 600 it).\n");
}

// With the password in a file it is in no output of the miner and not on
// its command line.
TEST_F(ConfigOptionTest, PasswordFromTheFileIsShownNowhere) {
    const std::string path = write(R"({"url": "stratum+tcp://127.0.0.1:1", "user": "worker", "pass": "s3cr3t-pw"})");
    ChildProcess miner({PALVOREN_BINARY, "-c", path});
    // The end of the self-test marks the point where the expected beginning of the output is
    // complete and the process is known to be running.
    ASSERT_TRUE(miner.wait_for_stdout("END TEST\n", std::chrono::seconds(10))) << miner.err();
    // The entry under /proc has to be read while the process lives. Its arguments are separated by
    // null bytes, so the file is read whole into a std::string, which can hold them.
    std::ifstream cmdline("/proc/" + std::to_string(miner.pid()) + "/cmdline");
    const std::string command_line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Finding the config path proves that the command line was really read; with an empty string
    // the password check after it would pass without meaning anything.
    EXPECT_NE(command_line.find(path), std::string::npos);
    EXPECT_EQ(command_line.find("s3cr3t-pw"), std::string::npos);
    // Gives the miner up to two more seconds to write further output before it is killed, so the
    // searches for the password cover more than the startup text.
    miner.wait_for_exit(std::chrono::seconds(2));
    miner.stop(SIGKILL);
    EXPECT_EQ(miner.out().substr(0, listing_and_self_test_for("127.0.0.1", "1").size()),
              listing_and_self_test_for("127.0.0.1", "1"));
    EXPECT_EQ(miner.out().find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(miner.err().find("s3cr3t-pw"), std::string::npos);
}

}  // namespace
