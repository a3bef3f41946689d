#include "app/status_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using Clock = MinerStats::Clock;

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
    EXPECT_EQ(j["shares"],
              nlohmann::json({{"found", 9}, {"sent", 8}, {"accepted", 6}, {"rejected", 2}, {"stale", 1}}));
    EXPECT_EQ(j["best_share"], 5.39);
    EXPECT_EQ(j["difficulty"], 0.001);
    EXPECT_EQ(j["pool"], nlohmann::json({{"url", "stratum+tcp://127.0.0.1:3333"}, {"connected", true},
                                         {"connected_s", 100}}));
    EXPECT_EQ(j["job"], nlohmann::json({{"id", "1f"}, {"age_s", 4}}));
    EXPECT_EQ(j["blocks"], nlohmann::json({{"found", 5}, {"submitted", 4}, {"accepted", 2}, {"rejected", 1},
                                           {"stale", 1}}));
}

TEST(StatusJson, SaysWhenMiningSolo) {
    EXPECT_EQ(nlohmann::json::parse(status_json(sample_snapshot(), "1.0.0", MiningMode::solo))["mode"], "solo");
}

TEST(StatusJson, NoJobYetAndAHostileJobId) {
    MinerStatsSnapshot s;
    EXPECT_TRUE(nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool))["job"]["id"].is_null());
    s.job_id = "\xff\xfe";
    EXPECT_EQ(nlohmann::json::parse(status_json(s, "1.0.0", MiningMode::pool))["job"]["id"],
              "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(MetricsText, PrometheusLinesWithHelpAndType) {
    const std::string text = metrics_text(sample_snapshot());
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
        "# TYPE palvoren_uptime_seconds gauge\npalvoren_uptime_seconds 125.5\n",
    };
    for (const char* expected : lines)
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    // Every metric has its HELP line right before its TYPE line.
    std::istringstream in(text);
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line)
        if (line.rfind("# TYPE ", 0) == 0) {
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
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(_api.start("127.0.0.1", 0, _console, error)) << error;
        ASSERT_NE(_api.port(), 0);
    }

    MinerStats _stats{"generic", 3};
    std::ostringstream _out, _err;
    Console _console{_out, _err, false, false};
    StatusApi _api{_stats, "1.0.0", MiningMode::pool};
};

httplib::Client client_for(const StatusApi& api) {
    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(10, 0);
    return client;
}

TEST_F(StatusApiTest, ServesTheCurrentFigures) {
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

    _stats.record_verdict(false, 0, "", "");
    const httplib::Result metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics->body.find("palvoren_shares_total{result=\"rejected\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics->body.find("palvoren_hashes_total 5000\n"), std::string::npos);
}

TEST_F(StatusApiTest, RefusesOtherPathsMethodsAndLargeRequests) {
    httplib::Client client = client_for(_api);
    const struct {
        const char* what;
        httplib::Result result;
        int status;
    } cases[] = {
        {"GET /", client.Get("/"), 404},
        {"GET /statusx", client.Get("/statusx"), 404},
        {"GET /status/", client.Get("/status/"), 404},
        {"POST /status", client.Post("/status", "{}", "application/json"), 405},
        {"DELETE /metrics", client.Delete("/metrics"), 405},
        {"PUT /status", client.Put("/status", "x", "text/plain"), 405},
        {"POST /other", client.Post("/other", "x", "text/plain"), 404},
        {"POST large body", client.Post("/status", std::string(100000, 'x'), "text/plain"), 413},
        {"GET long path", client.Get(("/" + std::string(20000, 'a')).c_str()), 414},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.result) << c.what;
        EXPECT_EQ(c.result->status, c.status) << c.what;
    }
    const httplib::Result post = client.Post("/status", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
    // Still serving.
    const httplib::Result status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

// Garbage on a raw connection, and a client that connects and says nothing,
// leave the API answering others.
TEST_F(StatusApiTest, BadRequestsDoNotStopIt) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_api.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int garbage = socket(AF_INET, SOCK_STREAM, 0);
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(garbage, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string junk = "\x01\x02 NOT HTTP AT ALL\r\n\r\n";
    ASSERT_EQ(send(garbage, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    char reply[256];
    const ssize_t got = recv(garbage, reply, sizeof reply - 1, 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(reply, size_t(got)).rfind("HTTP/1.1 400", 0), 0u);

    httplib::Client client = client_for(_api);
    const httplib::Result status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    close(garbage);
    close(silent);
}

TEST(StatusApi, AnAddressInUseIsReported) {
    const MinerStats stats("generic", 1);
    std::ostringstream out, err;
    const Console console(out, err, false, false);
    StatusApi first(stats, "1.0.0", MiningMode::pool);
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.1", 0, console, error));
    StatusApi second(stats, "1.0.0", MiningMode::pool);
    EXPECT_FALSE(second.start("127.0.0.1", first.port(), console, error));
    EXPECT_EQ(error, "Cannot serve the status API on 127.0.0.1:" + std::to_string(first.port()) + ".");
}

TEST(StatusApi, WarnsOnlyWhenNotOnLoopback) {
    EXPECT_EQ(exposure_warning("127.0.0.1"), std::nullopt);
    EXPECT_EQ(exposure_warning("::1"), std::nullopt);
    EXPECT_EQ(exposure_warning("0.0.0.0"), "Warning: the status API on 0.0.0.0 can be reached from other machines.");
    EXPECT_EQ(exposure_warning("192.168.1.2"),
              "Warning: the status API on 192.168.1.2 can be reached from other machines.");
}

}  // namespace
