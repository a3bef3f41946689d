/*
 * Checks the miner's HTTP status service at three depths: the functions that turn a statistics
 * snapshot into JSON or Prometheus text, StatusApi::answer() given a request head without a
 * socket, and a started server on a loopback port reached by an HTTP client or raw sockets.
 * StatusApi refers to live MinerStats and to the totals of earlier runs, so both have to outlive
 * it. Options such as the token, the allowed hosts, the client limit and the pause control are set
 * before the first request. Access rules, response headers and the dashboard's files are covered
 * along with the figures.
 */
#include "app/status_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cmath>
#include <sstream>

namespace {

using Clock = MinerStats::Clock;

// The common starting point of the format tests, which change single members to reach special
// cases. Neighbouring share counts differ, so two of them swapped in the output would be noticed.
MinerStatsSnapshot sample_snapshot() {
    MinerStatsSnapshot s;
    s.uptime_s = 125.5;
    s.engine = "avx2";
    s.threads = 2;
    s.hashes = 123456789;
    s.hashrate = 1.5e6;
    s.hashrate_average = 1.25e6;
    s.shares_found = 9;
    s.shares_sent = 8;
    s.shares_accepted = 6;
    s.shares_rejected = 2;
    s.shares_stale = 1;
    s.best_share_difficulty = 5.39;
    s.pool_difficulty = 0.001;
    s.network_difficulty = 1;
    s.pool_url = "stratum+tcp://127.0.0.1:3333";
    s.pool_protocol = "stratum-v2";
    s.pool_connected = true;
    s.pool_connected_s = 100;
    s.job_id = "1f";
    s.job_age_s = 4;
    s.blocks = {.found = 5, .submitted = 4, .accepted = 2, .rejected = 1, .stale = 1};
    return s;
}

TEST(StatusJson, HoldsEveryField) {
    const nlohmann::json j = nlohmann::json::parse(status_json(sample_snapshot(), "1.0.0", MiningMode::pool));
    EXPECT_EQ(j["version"], "1.0.0");
    EXPECT_EQ(j["mode"], "pool");
    EXPECT_EQ(j["uptime_s"], 125.5);
    EXPECT_EQ(j["engine"], "avx2");
    EXPECT_EQ(j["threads"], 2);
    EXPECT_EQ(j["hashrate"], 1.5e6);
    EXPECT_EQ(j["hashrate_avg"], 1.25e6);
    EXPECT_EQ(j["hashes"], 123456789);
    // Whole objects are compared here and for pool, job and blocks, so an additional member fails
    // the test just as a missing one does.
    EXPECT_EQ(j["shares"],
              nlohmann::json({{"found", 9}, {"sent", 8}, {"accepted", 6}, {"rejected", 2}, {"stale", 1}}));
    EXPECT_EQ(j["best_share"], 5.39);
    EXPECT_EQ(j["difficulty"], 0.001);
    EXPECT_EQ(j["pool"], nlohmann::json({{"url", "stratum+tcp://127.0.0.1:3333"}, {"connected", true},
                                         {"connected_s", 100}, {"protocol", "stratum-v2"}}));
    EXPECT_EQ(j["job"], nlohmann::json({{"id", "1f"}, {"age_s", 4}}));
    EXPECT_EQ(j["blocks"], nlohmann::json({{"found", 5}, {"submitted", 4}, {"accepted", 2}, {"rejected", 1},
                                           {"stale", 1}}));
}

TEST(StatusJson, SaysWhenMiningSolo) {
    EXPECT_EQ(nlohmann::json::parse(status_json(sample_snapshot(), "1.0.0", MiningMode::solo))["mode"], "solo");
}

TEST(StatusJson, NoJobYetAndAHostileJobId) {
    MinerStatsSnapshot s;
    // Without a job the id is null, which a client can tell apart from an empty text.
    EXPECT_TRUE(nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool))["job"]["id"].is_null());
    // Neither byte can occur in UTF-8. Each is replaced by U+FFFD, written below as EF BF BD,
    // since JSON text has to be valid UTF-8 and the library's serializer throws on such bytes by
    // default.
    s.job_id = "\xff\xfe";
    EXPECT_EQ(nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool))["job"]["id"],
              "\xef\xbf\xbd\xef\xbf\xbd");
}

// The rate per thread against one core's SHA unit; an engine without one
// has no fraction, in either format.
TEST(StatusJson, EngineShapeAndShaUnitFraction) {
    MinerStatsSnapshot s = sample_snapshot();
    s.engine = "shani";
    s.engine_shape = 2;
    s.sha_unit_limit = 2e6;
    // 3.6e6 hashes per second over the sample's 2 threads is 1.8e6 for each, and 1.8e6 / 2e6 gives
    // the fraction 0.9.
    s.hashrate = 3.6e6;
    nlohmann::json j = nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool));
    EXPECT_EQ(j["engine"], "shani");
    EXPECT_EQ(j["engine_shape"], 2);
    EXPECT_EQ(j["sha_unit_limit"], 2e6);
    EXPECT_DOUBLE_EQ(j["sha_unit_fraction"].get<double>(), 0.9);
    std::string text = metrics_text(s);
    EXPECT_NE(text.find("palvoren_engine_info{engine=\"shani\",shape=\"2\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("palvoren_sha_unit_fraction 0.9\n"), std::string::npos) << text;

    // A limit of zero stands for no known limit. JSON keeps the members and sets them to null,
    // while the metrics text leaves the line out.
    s.sha_unit_limit = 0;
    j = nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool));
    EXPECT_TRUE(j["sha_unit_limit"].is_null());
    EXPECT_TRUE(j["sha_unit_fraction"].is_null());
    text = metrics_text(s);
    EXPECT_EQ(text.find("palvoren_sha_unit_fraction"), std::string::npos) << text;
}

TEST(MetricsText, PrometheusLinesWithHelpAndType) {
    const std::string text = metrics_text(sample_snapshot());
    // Each entry joins the TYPE line with its samples, so the search also proves that they stand
    // together and in this order. Large values are expected in full digits, such as 1500000.
    const char* const lines[] = {
        "# TYPE palvoren_hashes_total counter\npalvoren_hashes_total 123456789\n",
        "# TYPE palvoren_hashrate_hashes_per_second gauge\npalvoren_hashrate_hashes_per_second 1500000\n",
        "# TYPE palvoren_shares_total counter\n"
        "palvoren_shares_total{result=\"accepted\"} 6\n"
        "palvoren_shares_total{result=\"rejected\"} 2\n"
        "palvoren_shares_total{result=\"stale\"} 1\n",
        "# TYPE palvoren_blocks_total counter\n"
        "palvoren_blocks_total{event=\"found\"} 5\n"
        "palvoren_blocks_total{event=\"submitted\"} 4\n"
        "palvoren_blocks_total{event=\"accepted\"} 2\n"
        "palvoren_blocks_total{event=\"rejected\"} 1\n"
        "palvoren_blocks_total{event=\"stale\"} 1\n",
        "# TYPE palvoren_best_share_difficulty gauge\npalvoren_best_share_difficulty 5.39\n",
        "# TYPE palvoren_pool_difficulty gauge\npalvoren_pool_difficulty 0.001\n",
        "# TYPE palvoren_pool_connected gauge\npalvoren_pool_connected 1\n",
        "# TYPE palvoren_pool_info gauge\npalvoren_pool_info{protocol=\"stratum-v2\"} 1\n",
        "# TYPE palvoren_uptime_seconds gauge\npalvoren_uptime_seconds 125.5\n",
    };
    for (const char* expected : lines)
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    // Every metric has its HELP line right before its TYPE line.
    std::istringstream in(text);
    // Empty before the first line, so a TYPE line at the very top would fail for want of a HELP
    // line.
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line)
        if (line.rfind("# TYPE ", 0) == 0) {
            // Seven is the length of "# TYPE ", and the name runs to the next space: "# TYPE
            // palvoren_uptime_seconds gauge" gives palvoren_uptime_seconds.
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(previous.rfind("# HELP " + name + " ", 0), 0u) << line;
        }
}

TEST(LoopbackHost, Recognised) {
    for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host :
         {"0.0.0.0", "::", "10.0.0.5", "192.168.1.2", "example.org", "128.0.0.1", "::ffff:10.0.0.1", ""})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

// A server on a free loopback port over live statistics.
class StatusApiTest : public testing::Test {
protected:
    // Port 0 lets the system choose a free port, so tests can run side by side; port() then gives
    // the one chosen. A failed assertion in here makes the test framework skip the test body.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(_api.start("127.0.0.1", 0, _console, error)) << error;
        ASSERT_NE(_api.port(), 0);
    }

    // The order of these members matters. The API comes last and is destroyed first, while the
    // statistics, console and earlier totals it was given still exist.
    MinerStats _stats{"generic", 3};
    std::ostringstream _out, _err;
    Console _console{_out, _err, false, false};
    SavedState _earlier;
    StatusApi _api{_stats, _earlier, "1.0.0", MiningMode::pool};
};

// The read timeout turns a server that hangs into a failed request after ten seconds instead of a
// test that never ends.
httplib::Client client_for(const StatusApi& api) {
    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(10, 0);
    return client;
}

TEST_F(StatusApiTest, ServesTheCurrentFigures) {
    // The line names the port actually in use, not the 0 that was asked for, so a user can open
    // the address as printed.
    EXPECT_EQ(_out.str(), "[api] serving http://127.0.0.1:" + std::to_string(_api.port()) + "/status and /metrics\n");
    EXPECT_EQ(_err.str(), "");
    _stats.add_hashes(5000);
    _stats.share_sent();
    _stats.record_verdict(true, 0.002, "", "");
    _stats.pool_connected("stratum+tcp://127.0.0.1:3333");

    httplib::Client client = client_for(_api);
    const httplib::Result status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
    const nlohmann::json j = nlohmann::json::parse(status->body);
    EXPECT_EQ(j["hashes"], 5000);
    EXPECT_EQ(j["threads"], 3);
    EXPECT_EQ(j["shares"]["accepted"], 1);
    EXPECT_EQ(j["pool"]["connected"], true);

    // Recorded between the two requests, so finding it in the second answer shows that figures are
    // taken anew for a request and not once at the start.
    _stats.record_verdict(false, 0, "", "");
    const httplib::Result metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    // The version in this type is that of the Prometheus text format, not that of the miner.
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics->body.find("palvoren_shares_total{result=\"rejected\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics->body.find("palvoren_hashes_total 5000\n"), std::string::npos);
}

TEST_F(StatusApiTest, RefusesOtherPathsMethodsAndLargeRequests) {
    httplib::Client client = client_for(_api);
    // The requests are sent while this table is being built, one after another over the same
    // client; the loop below only looks at the answers. A known path with a wrong method gives
    // 405, an unknown path 404 whatever the method, and a head that is too long 431.
    const struct {
        const char* what;
        httplib::Result result;
        int status;
    } cases[] = {
        {"GET /nothing", client.Get("/nothing"), 404},
        {"GET /dashboardxjs", client.Get("/dashboardxjs"), 404},
        {"GET /statusx", client.Get("/statusx"), 404},
        {"GET /status/", client.Get("/status/"), 404},
        {"POST /status", client.Post("/status", "{}", "application/json"), 405},
        {"DELETE /metrics", client.Delete("/metrics"), 405},
        {"PUT /status", client.Put("/status", "x", "text/plain"), 405},
        {"POST /other", client.Post("/other", "x", "text/plain"), 404},
        {"POST large body, refused unread", client.Post("/status", std::string(100000, 'x'), "text/plain"), 405},
        {"GET long path", client.Get(("/" + std::string(20000, 'a')).c_str()), 431},
        {"HEAD /status", client.Head("/status"), 200},
    };
    for (const auto& c : cases) {
        // A result without a response means that the connection failed, and reading its status
        // would be invalid, so this has to stop the test.
        ASSERT_TRUE(c.result) << c.what;
        EXPECT_EQ(c.result->status, c.status) << c.what;
    }
    const httplib::Result post = client.Post("/status", "", "text/plain");
    ASSERT_TRUE(post);
    // HTTP requires a 405 answer to name the methods that would be accepted.
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
    // Still serving.
    const httplib::Result status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

// Returns a connected socket that the caller has to close. It uses EXPECT because the ASSERT
// macros return without a value and so cannot be used in a function that returns one.
int connect_to(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Garbage on a raw connection, and a client that connects and says nothing,
// leave the API answering others.
TEST_F(StatusApiTest, BadRequestsDoNotStopIt) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_api.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int garbage = socket(AF_INET, SOCK_STREAM, 0);
    // Connected but never written to, and kept open until the end, so the server has it pending
    // while it answers the normal client.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(garbage, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string junk = "\x01\x02 NOT HTTP AT ALL\r\n\r\n";
    ASSERT_EQ(send(garbage, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    char reply[256];
    const ssize_t got = recv(garbage, reply, sizeof reply - 1, 0);
    // Must stop the test on failure: recv returns -1 on an error, and as a size_t that would be an
    // enormous length for the string below.
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(reply, size_t(got)).rfind("HTTP/1.1 400", 0), 0u);

    httplib::Client client = client_for(_api);
    const httplib::Result status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    close(garbage);
    close(silent);
}

// The answer to a head fed straight in, without a socket.
HttpResponse answer_to(const StatusApi& api, std::string_view bytes) {
    // Goes through the same answer() that decides status, headers and body, so the access rules
    // can be checked without ports, threads or timing.
    HttpRequestHead head;
    head.feed(bytes);
    return api.answer(head);
}

// Returns the first match, with the name compared exactly, and an empty string when there is none.
// A test that expects "" therefore cannot tell a missing header from an empty one.
std::string header_of(const HttpResponse& response, std::string_view name) {
    for (const auto& [field, value] : response.headers)
        if (field == name)
            return value;
    return "";
}

TEST(StatusApiAnswer, HostRuleWithoutAToken) {
    const MinerStats stats("generic", 1);
    const SavedState earlier;
    StatusApi api(stats, earlier, "1.0.0", MiningMode::pool);
    // Adds a name to those accepted. The loopback names and addresses in the table pass without
    // being listed.
    api.allow_hosts({"rig1.lan"});
    // The port is not part of the comparison, and an IPv6 address is recognised inside its
    // brackets. A name that is neither loopback nor listed is refused even though the request
    // itself has reached the server.
    const struct {
        const char* host;
        int status;
    } cases[] = {
        {"rebind.example", 403}, {"rebind.example:4048", 403}, {"127.0.0.1:4048", 200},
        {"localhost", 200},      {"[::1]:4048", 200},          {"rig1.lan", 200},
    };
    for (const auto& c : cases)
        for (const char* path : {"/status", "/metrics", "/"}) {
            const HttpResponse response =
                answer_to(api, std::string("GET ") + path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
            EXPECT_EQ(response.status, c.status) << c.host << path;
            if (c.status != 200) {
                // Status alone is not enough here: a 403 that still carried the figures in its
                // body would defeat the rule.
                EXPECT_EQ(response.body.find("hashrate"), std::string::npos) << "no figures for " << c.host;
            }
        }
}

TEST(StatusApiAnswer, TokenOpensAnyHostAndOnlyTheWholeTokenOpens) {
    const MinerStats stats("generic", 1);
    const SavedState earlier;
    StatusApi api(stats, earlier, "1.0.0", MiningMode::pool);
    // Once a token is set it takes the place of the Host rule: the requests below all name a host
    // that is refused without one, and the right token still gets 200.
    api.require_token("s3cret");
    const struct {
        const char* authorization;
        int status;
    } cases[] = {
        {"Bearer s3cret", 200},
        {"Bearer s3cre", 401},                       // wrong length
        {"Bearer s3creT", 401},                      // right length, wrong content
        {"Bearer s3cretAndMuchMoreThanThat", 401},  // longer
        {"", 401},
    };
    for (const auto& c : cases) {
        // An empty entry leaves the Authorization header out altogether rather than sending it
        // without a value. The last line break is the blank line that ends the head.
        const HttpResponse response = answer_to(api, std::string("GET /status HTTP/1.1\r\nHost: rebind.example\r\n") +
                                                         (*c.authorization ? std::string("Authorization: ") +
                                                                                 c.authorization + "\r\n"
                                                                           : std::string()) +
                                                         "\r\n");
        EXPECT_EQ(response.status, c.status) << c.authorization;
        if (c.status == 401) {
            // A 401 answer has to name the scheme the client should use. The empty body makes sure
            // that nothing is told to a client without the token.
            EXPECT_EQ(header_of(response, "WWW-Authenticate"), "Bearer");
            EXPECT_EQ(response.body, "");
        }
    }
}

TEST(StatusApiAnswer, RefusedHeadsAndMethods) {
    const MinerStats stats("generic", 1);
    const SavedState earlier;
    const StatusApi api(stats, earlier, "1.0.0", MiningMode::pool);
    // None of these heads has a Host line, yet the last one gets 200, so the Host rule applies to
    // a name that is given and not to its absence. That case also shows that a query on /status
    // does not change which path is matched.
    const struct {
        std::string bytes;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nX: " + std::string(HttpRequestHead::max_bytes, 'a') + "\r\n\r\n", 431},
        {"NOT HTTP\r\n\r\n", 400},
        {"POST /status HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 405},
        {"OPTIONS /dashboard.js HTTP/1.1\r\n\r\n", 405},
        {"POST /other HTTP/1.1\r\n\r\n", 404},
        {"GET /status?pretty=1 HTTP/1.1\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        const HttpResponse response = answer_to(api, c.bytes);
        EXPECT_EQ(response.status, c.status) << c.bytes.substr(0, 40);
        // Checked for each case, so answers to heads that could not be parsed or were too long
        // carry the header too.
        EXPECT_EQ(header_of(response, "X-Content-Type-Options"), "nosniff");
        if (c.status == 405) {
            EXPECT_EQ(header_of(response, "Allow"), "GET, HEAD");
        }
    }
}

// More silent connections than the limit, and a client that resets while its
// answer is being written: a fresh request is still answered, and the test
// process (which does not ignore SIGPIPE) lives on.
TEST(StatusApi, SilentCrowdsAndResetsLeaveItAnswering) {
    const MinerStats stats("generic", 1);
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    const SavedState earlier;
    StatusApi api(stats, earlier, "1.0.0", MiningMode::pool);
    // Kept small so that the 40 silent connections below are ten times the limit without using up
    // many descriptors.
    api.limit_clients(4);
    std::string error;
    ASSERT_TRUE(api.start("127.0.0.1", 0, console, error)) << error;
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i)
        silent.push_back(connect_to(api.port()));
    for (int i = 0; i < 20; ++i) {
        const int resetting = connect_to(api.port());
        // A file is requested rather than the short status text, to make it likelier that part of
        // the answer is still unsent when the client goes away.
        const std::string request = "GET /chart.js HTTP/1.1\r\n\r\n";
        ASSERT_EQ(send(resetting, request.data(), request.size(), 0), ssize_t(request.size()));
        // Linger switched on with a time of zero makes close() send a reset instead of an orderly
        // end, so the server's next write to this socket fails.
        const linger abort_on_close{1, 0};
        setsockopt(resetting, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        char some[512];
        // Waits for the first bytes, so the reset comes after the server has begun its answer and
        // not before it has read the request.
        EXPECT_GT(recv(resetting, some, sizeof some, 0), 0);
        close(resetting);
    }
    // The silent sockets are still open on this side, so the server has to make room for this
    // client in spite of them. They are closed after its answer has been checked.
    httplib::Client client = client_for(api);
    const httplib::Result status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    for (const int fd : silent)
        close(fd);
}

TEST(StatusApi, AnAddressInUseIsReported) {
    const MinerStats stats("generic", 1);
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    const SavedState earlier;
    StatusApi first(stats, earlier, "1.0.0", MiningMode::pool);
    std::string error;
    // The first server stays alive until the end of the test and so keeps the port occupied for
    // the second.
    ASSERT_TRUE(first.start("127.0.0.1", 0, console, error));
    StatusApi second(stats, earlier, "1.0.0", MiningMode::pool);
    // Failure is reported through the return value and the text. The caller decides whether to go
    // on without the API.
    EXPECT_FALSE(second.start("127.0.0.1", first.port(), console, error));
    EXPECT_EQ(error, "Cannot serve the status API on 127.0.0.1:" + std::to_string(first.port()) + ".");
}

TEST(StatusApi, WarnsOnlyWhenNotOnLoopback) {
    // No warning is an empty optional, so a caller can print whatever is there without checking
    // the address again.
    EXPECT_EQ(exposure_warning("127.0.0.1"), std::nullopt);
    EXPECT_EQ(exposure_warning("::1"), std::nullopt);
    EXPECT_EQ(exposure_warning("0.0.0.0"), "Warning: the status API on 0.0.0.0 can be reached from other machines.");
    EXPECT_EQ(exposure_warning("192.168.1.2"),
              "Warning: the status API on 192.168.1.2 can be reached from other machines.");
}

}  // namespace

namespace {

TEST(StatusJson, DashboardFieldsBesideTheOthers) {
    MinerStatsSnapshot s = sample_snapshot();
    s.reject_reasons = {{"Duplicate share", 2}, {"<img src=x onerror=alert(1)>", 1}};
    s.pool_index = 1;
    s.pool_switches = 3;
    // A block expected once a day.
    s.network_difficulty = 86400 * s.hashrate / 0x1p32;
    // At the sample's 1.5e6 hashes per second this means 16384 * 2^32 / 1.5e6, about 46.9 million
    // seconds or 543 days a share, so the pace has to be reported as slow.
    s.pool_difficulty = 16384;
    SavedState earlier;
    earlier.best_share = 99;
    earlier.accepted = 1000;
    earlier.rejected = 10;
    earlier.stale = 5;

    const nlohmann::json j = nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool, earlier));
    EXPECT_EQ(j["reject_reasons"], nlohmann::json::parse(R"([{"reason": "Duplicate share", "count": 2},
                                                             {"reason": "<img src=x onerror=alert(1)>", "count": 1}])"));
    // best_share stays that of this run, while best_share_ever takes the larger of 5.39 and the
    // earlier 99.
    EXPECT_EQ(j["best_share"], 5.39);
    EXPECT_EQ(j["best_share_ever"], 99);
    // Earlier runs plus this one: 1000 + 6 accepted, 10 + 2 rejected and 5 + 1 stale.
    EXPECT_EQ(j["all_time"]["accepted"], 1006);
    EXPECT_EQ(j["all_time"]["rejected"], 12);
    EXPECT_EQ(j["all_time"]["stale"], 6);
    EXPECT_EQ(j["pools"], nlohmann::json({{"index", 1}, {"switches", 3}}));
    EXPECT_NEAR(j["block"]["expected_s"].get<double>(), 86400, 1e-6);
    // The chance of at least one block in a time t is 1 - exp(-t / expected). With one expected
    // each day that is 1 - 1/e, about 0.63, not certainty; over a year of 365.25 days it is
    // practically 1.
    EXPECT_NEAR(j["block"]["chance_day"].get<double>(), 1 - std::exp(-1.0), 1e-12);
    EXPECT_NEAR(j["block"]["chance_year"].get<double>(), 1 - std::exp(-365.25), 1e-12);
    EXPECT_EQ(j["share_pace"]["slow"], true);
    EXPECT_DOUBLE_EQ(j["share_pace"]["suggested_difficulty"].get<double>(), 1.5e6 * 60 / 0x1p32);
    // The member is left out in pool mode, not set to null, so its presence tells a client that
    // the miner works against a node.
    EXPECT_FALSE(j.contains("solo"));

    s.node_height = 840000;
    s.blocks.found = 2;
    s.block_hashes = {std::string(64, 'c')};
    const nlohmann::json solo = nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::solo, earlier));
    EXPECT_EQ(solo["solo"]["height"], 840000);
    EXPECT_EQ(solo["solo"]["blocks_found"], 2);
    EXPECT_EQ(solo["solo"]["blocks_accepted"], 6);
    // The template's age is the job's age from the sample, 4 seconds.
    EXPECT_EQ(solo["solo"]["template_age_s"], 4);
    EXPECT_TRUE(solo["share_pace"].is_null()) << "a node's difficulty is the block's";

    // Before a rate is measured the odds are unknown, not zero.
    const nlohmann::json fresh = nlohmann::json::parse(status_json(MinerStatsSnapshot{}, "1.0.0", MiningMode::pool));
    EXPECT_TRUE(fresh["block"]["chance_day"].is_null());
    // Without a rate the pace cannot be computed, and null keeps a client from taking it for a
    // fast one.
    EXPECT_TRUE(fresh["share_pace"].is_null());
}

TEST(HistoryJson, BothChartsAsArrays) {
    // The series are written as start, step and values, so entry i belongs to first_unix_s + i *
    // step_s: the second hour rate here is for 1005. The comparison is by value, and 2 equals 2.0.
    const nlohmann::json j = nlohmann::json::parse(
        history_json({5, 1000, {1.5, 2.5}}, {60, 960, {2}}));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"hour": {"step_s": 5, "first_unix_s": 1000, "rates": [1.5, 2.5]},
                                           "day": {"step_s": 60, "first_unix_s": 960, "rates": [2.0]}})"));
}

TEST(EventsJson, NewestFirstAndPoolTextKeptAsText) {
    EventLog log;
    log.add(EventKind::connect, "connected to 127.0.0.1:3333", 1000);
    log.add(EventKind::share, "rejected 1/1, difficulty 1, job 1: <img src=x onerror=alert(1)>", 2000);
    // This byte is not valid UTF-8. The parse below rejects such text, so getting through it shows
    // that the byte was replaced on output.
    log.add(EventKind::refused, "bad \xff byte", 3000);
    const nlohmann::json j = nlohmann::json::parse(events_json(log.newest_first()));
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["kind"], "refused");
    // The markup comes through unchanged, not escaped for HTML. Whoever displays it must insert it
    // as text, which the dashboard test below checks from the other side.
    EXPECT_EQ(j[1], nlohmann::json({{"unix_ms", 2000}, {"kind", "share"},
                                    {"text", "rejected 1/1, difficulty 1, job 1: <img src=x onerror=alert(1)>"}}));
    EXPECT_EQ(j[2]["unix_ms"], 1000);
}

TEST_F(StatusApiTest, ServesThePageAndItsFilesWithTheSecurityHeaders) {
    httplib::Client client = client_for(_api);
    // The third column is a piece of text each file must contain, to show that the right content
    // is served under its path and not just the right type.
    const struct {
        const char* path;
        const char* type;
        const char* holds;
    } files[] = {
        {"/", "text/html; charset=utf-8", "<script src=\"/dashboard.js\" defer></script>"},
        {"/dashboard.js", "text/javascript; charset=utf-8", "textContent"},
        {"/dashboard.css", "text/css; charset=utf-8", "prefers-color-scheme: dark"},
        {"/chart.js", "text/javascript; charset=utf-8", "Chart.js v3"},
    };
    for (const auto& f : files) {
        const httplib::Result result = client.Get(f.path);
        ASSERT_TRUE(result) << f.path;
        EXPECT_EQ(result->status, 200) << f.path;
        EXPECT_EQ(result->get_header_value("Content-Type"), f.type) << f.path;
        EXPECT_NE(result->body.find(f.holds), std::string::npos) << f.path;
    }
    // The page has no inline script for the policy to refuse, and the
    // dashboard never writes markup.
    EXPECT_EQ(client.Get("/")->body.find("<script>"), std::string::npos);
    // innerHTML would parse text from the pool as markup. The script has to put such text in as
    // plain text, so even the word must not occur in it.
    EXPECT_EQ(client.Get("/dashboard.js")->body.find("innerHTML"), std::string::npos);

    // The list ends with a path that does not exist, because error answers have to carry the same
    // headers.
    for (const char* path : {"/", "/status", "/metrics", "/history", "/events", "/chart.js", "/nothing"}) {
        const httplib::Result result = client.Get(path);
        ASSERT_TRUE(result) << path;
        // This policy lets the browser load scripts, styles and data from the server's own origin
        // alone and refuses inline scripts, which is why the page keeps its script in a file.
        EXPECT_EQ(result->get_header_value("Content-Security-Policy"), "default-src 'self'") << path;
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << path;
        // The figures change constantly and can depend on a token, so neither a browser nor a
        // proxy may keep a copy.
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store") << path;
    }
    EXPECT_EQ(client.Post("/", "x", "text/plain")->status, 405);
    EXPECT_EQ(client.Post("/history", "x", "text/plain")->status, 405);
}

TEST_F(StatusApiTest, HistoryAndEventsFromTheLiveStatistics) {
    const MinerStats::Clock::time_point now = MinerStats::Clock::now();
    // The hashes are dated back from one fixed moment, which gives two minutes of steady 5000 a
    // second without waiting for them.
    for (int second = 1; second <= 120; ++second)
        _stats.add_hashes(5000, now - std::chrono::seconds(second));
    _stats.record_verdict(false, 1, "7", "<img src=x onerror=alert(1)>");

    httplib::Client client = client_for(_api);
    const nlohmann::json history = nlohmann::json::parse(client.Get("/history")->body);
    EXPECT_EQ(history["hour"]["step_s"], 5);
    // 120 seconds in steps of 5 make about 24 entries. The lower bound of 20 leaves room for steps
    // that are incomplete at either end.
    EXPECT_GE(history["hour"]["rates"].size(), 20u);
    // The second entry is used because the first step may be covered in part and then shows a
    // lower rate. The second is full in both charts wherever the two minutes fall.
    EXPECT_EQ(history["hour"]["rates"][1], 5000);
    EXPECT_EQ(history["day"]["rates"][1], 5000);
    const nlohmann::json events = nlohmann::json::parse(client.Get("/events")->body);
    ASSERT_EQ(events.size(), 1u);
    // The adding of hashes above leaves no event behind; the verdict alone does, with the count,
    // the difficulty, the job and the pool's reason in one text.
    EXPECT_EQ(events[0]["text"], "rejected 1/1, difficulty 1, job 7: <img src=x onerror=alert(1)>");
}

// Like the fixture without a token, but with one required before the server starts, so no request
// can arrive while the figures are still open. Here too the API is declared last, to be destroyed
// before what it refers to.
class TokenApiTest : public testing::Test {
protected:
    void SetUp() override {
        _api.require_token("s3cret");
        std::string error;
        ASSERT_TRUE(_api.start("127.0.0.1", 0, _console, error)) << error;
    }

    MinerStats _stats{"generic", 1};
    SavedState _earlier;
    std::ostringstream _out, _err;
    Console _console{_out, _err, false, false};
    StatusApi _api{_stats, _earlier, "1.0.0", MiningMode::pool};
};

TEST_F(TokenApiTest, FiguresOnlyForTheTokenThePageForAnyone) {
    httplib::Client client = client_for(_api);
    for (const char* path : {"/status", "/metrics", "/history", "/events"}) {
        const httplib::Result bare = client.Get(path);
        ASSERT_TRUE(bare) << path;
        EXPECT_EQ(bare->status, 401) << path;
        EXPECT_EQ(bare->get_header_value("WWW-Authenticate"), "Bearer") << path;
        // The engine's name stands for any figure: it is part of a real status answer and must not
        // show up in a refusal.
        EXPECT_EQ(bare->body.find("generic"), std::string::npos);
        // The wrong value has the same six characters' length as the right one, so it cannot be
        // refused by length alone.
        EXPECT_EQ(client.Get(path, {{"Authorization", "Bearer wrong!"}})->status, 401) << path;
        EXPECT_EQ(client.Get(path, {{"Authorization", "Bearer s3cret"}})->status, 200) << path;
    }
    // A browser that opens an address does not send a bearer token, so the page and its files must
    // load without one. They hold no figures; those come from the paths above.
    for (const char* path : {"/", "/dashboard.js", "/dashboard.css", "/chart.js"})
        EXPECT_EQ(client.Get(path)->status, 200) << path;
    EXPECT_EQ(_err.str(), "");
    // The start-up line goes to the console and perhaps into logs, so the token must not be
    // printed there.
    EXPECT_EQ(_out.str().find("s3cret"), std::string::npos);
}

}  // namespace

namespace {

TEST(StatusJson, PauseTemperatureThreadsAndPower) {
    MinerStatsSnapshot s = sample_snapshot();
    const nlohmann::json bare = nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool));
    EXPECT_EQ(bare["paused"], false);
    // An empty list rather than null, so a client can go through the reasons without a special
    // case.
    EXPECT_EQ(bare["pause_reasons"], nlohmann::json::array());
    EXPECT_TRUE(bare["temperature_c"].is_null()) << "no sensor is unknown, not 0 °C";
    EXPECT_TRUE(bare["power"].is_null()) << "unreadable counters leave power out";

    s.paused = true;
    s.pause_reasons = {"86 °C ≥ 85 °C", "on battery"};
    s.temperature_c = 86.5;
    s.thread_hashrates = {1e6, 0.5e6};
    // A power reading is what makes the power object appear. Energy for a share and the costs stay
    // null inside it until they are known too.
    s.power_w = 42.5;
    s.energy_j = 1000;
    const nlohmann::json j = nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool));
    EXPECT_EQ(j["paused"], true);
    EXPECT_EQ(j["pause_reasons"], nlohmann::json({"86 °C ≥ 85 °C", "on battery"}));
    EXPECT_EQ(j["temperature_c"], 86.5);
    EXPECT_EQ(j["thread_hashrates"], nlohmann::json({1e6, 0.5e6}));
    EXPECT_EQ(j["power"], nlohmann::json::parse(R"({"watts": 42.5, "energy_j": 1000, "energy_per_share_j": null,
                                                     "cost_per_day": null, "cost_per_block": null})"));

    // These figures are stored in the snapshot already worked out and are passed on as they are,
    // without rounding, even for a value as large as 1.5e9.
    s.energy_per_share_j = 166.5;
    s.cost_per_day = 0.3;
    s.cost_per_block = 1.5e9;
    const nlohmann::json priced = nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool));
    EXPECT_EQ(priced["power"]["energy_per_share_j"], 166.5);
    EXPECT_EQ(priced["power"]["cost_per_day"], 0.3);
    EXPECT_EQ(priced["power"]["cost_per_block"], 1.5e9);
}

TEST(MetricsText, PauseTemperatureThreadsAndPowerWhereKnown) {
    MinerStatsSnapshot s = sample_snapshot();
    const std::string bare = metrics_text(s);
    // The three reasons are written even when none applies, so a monitoring system sees a change
    // from 0 to 1 instead of a series that appears from nowhere.
    EXPECT_NE(bare.find("palvoren_paused{reason=\"temperature\"} 0\n"
                        "palvoren_paused{reason=\"battery\"} 0\n"
                        "palvoren_paused{reason=\"on_demand\"} 0\n"),
              std::string::npos)
        << bare;
    // Unknown values are left out, since a 0 would be recorded as a real reading.
    for (const char* absent : {"palvoren_cpu_temperature_celsius", "palvoren_thread_hashrate", "palvoren_power_watts",
                               "palvoren_energy_per_share_joules", "palvoren_power_cost_per_day"})
        EXPECT_EQ(bare.find(absent), std::string::npos) << absent;

    // The lines follow these flags alone: neither paused nor the texts in pause_reasons is set in
    // this test, and two of the lines still become 1.
    s.pause_kinds = {.temperature = false, .battery = true, .on_demand = true};
    s.temperature_c = 71.25;
    // The thread label is the position in this list, counted from 0.
    s.thread_hashrates = {1.25e6, 250000};
    s.power_w = 42.5;
    s.energy_j = 1000;
    s.energy_per_share_j = 166.5;
    s.cost_per_day = 0.3;
    s.cost_per_block = 1.5e9;
    const std::string text = metrics_text(s);
    for (const char* expected : {
             "palvoren_paused{reason=\"temperature\"} 0\n"
             "palvoren_paused{reason=\"battery\"} 1\n"
             "palvoren_paused{reason=\"on_demand\"} 1\n",
             "# TYPE palvoren_cpu_temperature_celsius gauge\npalvoren_cpu_temperature_celsius 71.25\n",
             "# TYPE palvoren_thread_hashrate gauge\n"
             "palvoren_thread_hashrate{thread=\"0\"} 1250000\n"
             "palvoren_thread_hashrate{thread=\"1\"} 250000\n",
             "# TYPE palvoren_power_watts gauge\npalvoren_power_watts 42.5\n",
             "# TYPE palvoren_energy_joules_total counter\npalvoren_energy_joules_total 1000\n",
             "palvoren_energy_per_share_joules 166.5\n",
             "palvoren_power_cost_per_day 0.3\n",
             "palvoren_power_cost_per_block 1500000000\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
}

// The API with the pause control the signals use.
class PauseRouteTest : public ::testing::Test {
protected:
    // Builds a whole POST and hands it to answer_to(). The host is a loopback address, so the Host
    // rule cannot be the cause of a refusal, and an empty authorization leaves the header out. The
    // five body bytes follow the head to show that their presence does not disturb the answer.
    HttpResponse post(std::string_view target, std::string_view authorization = "Bearer s3cret") {
        std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!authorization.empty())
            head += "Authorization: " + std::string(authorization) + "\r\n";
        return answer_to(api, head + "Content-Length: 5\r\n\r\nhello");
    }

    // The pause control refers to the console and the statistics, and the API to the pause control
    // once control_pause() has been called. This order of declaration lets them be destroyed from
    // the API backwards.
    std::ostringstream out, err;
    Console console{out, err, false, false};
    MinerStats stats{"generic", 2};
    SavedState earlier;
    PauseControl pause{console, &stats};
    StatusApi api{stats, earlier, "1.0.0", MiningMode::pool};
};

TEST_F(PauseRouteTest, WithoutATokenEveryPostIsForbidden) {
    // No token has been set, and pausing is not open to everyone in that case. The answer is 403
    // and not 401, because there is no token a client could send to be let in.
    api.control_pause(pause);
    for (const char* target : {"/pause", "/pause?minutes=30", "/resume"}) {
        EXPECT_EQ(post(target, "").status, 403) << target;
        EXPECT_EQ(post(target, "Bearer anything").status, 403) << target;
    }
    EXPECT_FALSE(pause.paused());
    // Reading is not affected by the lack of a token; the refusal concerns the requests that
    // change something.
    EXPECT_EQ(answer_to(api, "GET /status HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(PauseRouteTest, TheTokenPausesAndResumesThroughThePauseControl) {
    api.require_token("s3cret");
    api.control_pause(pause);
    // A missing header, a wrong last letter, and the right token without its Bearer scheme are all
    // refused alike.
    for (const char* authorization : {"", "Bearer s3creT", "s3cret"}) {
        const HttpResponse refused = post("/pause", authorization);
        EXPECT_EQ(refused.status, 401) << authorization;
        EXPECT_EQ(header_of(refused, "WWW-Authenticate"), "Bearer");
    }
    // Checked on the control itself: a refused request must not have paused the miner before its
    // answer was written.
    EXPECT_FALSE(pause.paused());

    const HttpResponse paused = post("/pause");
    EXPECT_EQ(paused.status, 200);
    EXPECT_EQ(nlohmann::json::parse(paused.body),
              nlohmann::json::parse(R"({"paused": true, "pause_reasons": ["on demand"]})"));
    EXPECT_TRUE(pause.paused());
    EXPECT_FALSE(pause.state().until) << "no duration: until a resume";
    // The pause shows up in the statistics as well, which is how the status page and the metrics
    // learn of it.
    EXPECT_EQ(stats.snapshot().pause_reasons, std::vector<std::string>{"on demand"});

    const HttpResponse resumed = post("/resume");
    EXPECT_EQ(resumed.status, 200);
    EXPECT_EQ(nlohmann::json::parse(resumed.body)["paused"], false);
    EXPECT_FALSE(pause.paused());
    // Resuming takes no parameters, and an unknown one is refused rather than ignored, so a
    // mistyped request does not take effect.
    EXPECT_EQ(post("/resume?now=1").status, 400);
}

TEST_F(PauseRouteTest, ADurationIsBoundedAndEndsByItself) {
    api.require_token("s3cret");
    api.control_pause(pause);
    // The longest pause is a week in either unit, 10080 * 60 = 604800 seconds, and the bound
    // itself is allowed. The number has to be a plain positive integer: no sign, no fraction, not
    // empty, and a value too large for 64 bits is refused rather than wrapped around. Exactly one
    // of the two parameters may be given.
    const struct {
        const char* query;
        int status;
        int64_t seconds;
    } cases[] = {
        {"minutes=30", 200, 1800},   {"seconds=90", 200, 90},    {"minutes=10080", 200, 604800},
        {"seconds=604800", 200, 604800}, {"minutes=0", 400, 0},   {"seconds=-5", 400, 0},
        {"minutes=10081", 400, 0},   {"seconds=1.5", 400, 0},    {"minutes=", 400, 0},
        {"minutes", 400, 0},         {"hours=1", 400, 0},        {"minutes=5&seconds=1", 400, 0},
        {"seconds=+5", 400, 0},      {"seconds=99999999999999999999", 400, 0},
    };
    for (const auto& c : cases) {
        // Starts each case without a pause, so that paused() below speaks for this request alone.
        pause.resume_on_demand();
        // The end is counted from a moment inside the request that the test cannot know. Taking
        // the time on both sides gives bounds that hold on a slow machine too.
        const auto before = PauseControl::WallClock::now();
        const HttpResponse response = post(std::string("/pause?") + c.query);
        const auto after = PauseControl::WallClock::now();
        EXPECT_EQ(response.status, c.status) << c.query;
        EXPECT_EQ(pause.paused(), c.status == 200) << c.query << ": a refused request changes nothing";
        if (c.status != 200) {
            EXPECT_NE(response.body, "") << c.query << ": the client is told why";
            continue;
        }
        const std::optional<PauseControl::WallClock::time_point> until = pause.state().until;
        ASSERT_TRUE(until) << c.query;
        EXPECT_GE(*until, before + std::chrono::seconds(c.seconds)) << c.query;
        EXPECT_LE(*until, after + std::chrono::seconds(c.seconds)) << c.query;
        // The time is passed in, so a week's pause can be tested without waiting. One second
        // before the end it still holds, and at the very moment of the end it is over.
        pause.end_expired(*until - std::chrono::seconds(1));
        EXPECT_TRUE(pause.paused()) << c.query;
        pause.end_expired(*until);
        EXPECT_FALSE(pause.paused()) << c.query << ": ends by itself";
    }
}

TEST_F(PauseRouteTest, OtherMethodsAndPathsKeepTheirAnswers) {
    api.require_token("s3cret");
    api.control_pause(pause);
    // The Allow header depends on the path: POST for the two pause routes, GET and HEAD for the
    // figures. An empty entry stands for an answer without the header. The last case shows that
    // /pause is matched as a whole path and not as a beginning.
    const struct {
        std::string request;
        int status;
        const char* allow;
    } cases[] = {
        {"GET /pause HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n", 405, "POST"},
        {"HEAD /resume HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n", 405, "POST"},
        {"POST /status HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n", 405, "GET, HEAD"},
        {"GET /status HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n", 200, ""},
        {"POST /pauses HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n", 404, ""},
    };
    for (const auto& c : cases) {
        const HttpResponse response = answer_to(api, c.request);
        EXPECT_EQ(response.status, c.status) << c.request;
        EXPECT_EQ(header_of(response, "Allow"), c.allow) << c.request;
    }
    // A GET on /pause with the right token must have no effect, since browsers and link previews
    // may fetch an address without being asked to change anything.
    EXPECT_FALSE(pause.paused());
}

}  // namespace
