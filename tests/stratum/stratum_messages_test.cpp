/*
 * Checks the functions that build stratum requests and read a pool's answers, by comparing dumped
 * JSON text and by running tables of usable and unusable input. Bad input shows as an empty
 * optional, an empty string or a verdict, in some readers with a problem text beside it. The table
 * entries are parsed by the tests themselves, so even the unusable ones must be valid JSON.
 */
#include "stratum/stratum_messages.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace stratum_messages;

// Comparing text works because the JSON library keeps object keys sorted, here id, method, params.
// An empty session id adds no second subscribe parameter.
TEST(StratumMessagesTest, RequestsAreBuiltAsPoolsExpectThem) {
    EXPECT_EQ(make_request(3, "mining.subscribe", subscribe_params("")).dump(),
              R"({"id":3,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})");
    EXPECT_EQ(subscribe_params("6b213a4e").dump(), R"(["Palvoren/1.0.0","6b213a4e"])");
    EXPECT_EQ(configure_params().dump(),
              R"([["version-rolling"],{"version-rolling.mask":"1fffe000","version-rolling.min-bit-count":2}])");
    // The mask is eight asterisks for a password of six letters, so the log does not show its
    // length.
    EXPECT_EQ(request_for_log(make_request(1, "mining.authorize", json::array({"w", "secret"}))),
              R"({"id":1,"method":"mining.authorize","params":["w","********"]})");

    Share share;
    share.job_id = "1f";
    share.extranonce2 = {0, 0, 0, 1};
    share.ntime = 0x0a0b0c0d;
    share.nonce = 0xdeadbeef;
    share.version = 0x20ff0000;
    EXPECT_EQ(submit_params("w", share).dump(), R"(["w","1f","00000001","0a0b0c0d","deadbeef"])");
    // Only the granted bits go out, zero-padded.
    share.version_mask = 0x00ff0000;
    // 0x20ff0000 & 0x00ff0000 is 0x00ff0000: the leading 0x20 lies outside the mask. Without a
    // mask, as above, the sixth parameter is left out.
    EXPECT_EQ(submit_params("w", share).dump(), R"(["w","1f","00000001","0a0b0c0d","deadbeef","00ff0000"])");
}

TEST(StratumMessagesTest, SubscriptionKeepsTheNotifySessionId) {
    std::string problem;
    // The id comes from the pair named mining.notify, wherever it stands in the list. A pair that
    // is not nested, a numeric id or an empty list costs only the session id; the subscription
    // itself stays usable.
    const struct {
        const char* result;
        std::string session_id;
    } cases[] = {
        {R"([[["mining.notify","6b213a4e"]],"4e3a216b",8])", "6b213a4e"},
        {R"([[["mining.set_difficulty","aa"],["mining.notify","bb"]],"4e3a216b",8])", "bb"},
        {R"([["mining.notify","cc"],"4e3a216b",8])", ""},
        {R"([[["mining.notify",7]],"4e3a216b",8])", ""},
        {R"([[],"4e3a216b",8])", ""},
    };
    for (const auto& c : cases) {
        const std::optional<Subscription> s = read_subscription(json{{"result", json::parse(c.result)}}, problem);
        ASSERT_TRUE(s) << c.result << ": " << problem;
        EXPECT_EQ(s->session_id, c.session_id) << c.result;
        EXPECT_EQ(s->xnonce1, "4e3a216b");
        EXPECT_EQ(s->xnonce2_size, 8u);
    }
    // An id with a space, a control byte or 65 characters comes back empty, and an empty id makes
    // subscribe_params() ask for a new session.
    EXPECT_EQ(resumable_session_id("6b213a4e"), "6b213a4e");
    EXPECT_EQ(resumable_session_id("with space"), "");
    EXPECT_EQ(resumable_session_id(std::string(65, 'a')), "");
    EXPECT_EQ(resumable_session_id("ctl\x1b"), "");
}

TEST(StratumMessagesTest, GrantedMaskIsTheOverlapWithTheRequestedBits) {
    // The offered mask is cut to 0x1fffe000. 00001fff has bits 0 to 12 and the request bits 13 to
    // 28, so nothing is left and nothing is granted. A short mask such as e000 is read, but nine
    // digits, a 0x prefix or a JSON number are refused, even 536862720, which equals 0x1fffe000.
    const struct {
        const char* result;
        std::optional<uint32_t> mask;
    } cases[] = {
        {R"({"version-rolling":true,"version-rolling.mask":"1fffe000"})", 0x1fffe000},
        {R"({"version-rolling":true,"version-rolling.mask":"ffffffff"})", 0x1fffe000},
        {R"({"version-rolling":true,"version-rolling.mask":"e000"})", 0xe000},
        {R"({"version-rolling":true,"version-rolling.mask":"00001fff"})", std::nullopt},
        {R"({"version-rolling":false,"version-rolling.mask":"1fffe000"})", std::nullopt},
        {R"({"version-rolling":true})", std::nullopt},
        {R"({"version-rolling":true,"version-rolling.mask":"1fffe0001"})", std::nullopt},
        {R"({"version-rolling":true,"version-rolling.mask":"0x1fffe0"})", std::nullopt},
        {R"({"version-rolling":true,"version-rolling.mask":536862720})", std::nullopt},
        {R"(true)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(granted_version_mask(json{{"result", json::parse(c.result)}}), c.mask) << c.result;
}

TEST(StratumMessagesTest, NewExtranonceIsCheckedLikeASubscription) {
    const struct {
        const char* params;
        bool usable;
    } cases[] = {
        {R"(["f00d",2])", true},  {R"(["",4])", true},       {R"(["f00d",0])", true},
        {R"(["f0f",2])", false},  {R"(["zz",2])", false},    {R"(["f00d"])", false},
        {R"([12,2])", false},     {R"(["f00d",-1])", false}, {R"(["f00d",2.5])", false},
        {R"(["f00d","2"])", false}, {R"({})", false},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_EQ(read_set_extranonce(json::parse(c.params), problem).has_value(), c.usable) << c.params;
        // The problem text is filled exactly when the parameters are refused. An empty extranonce1
        // and a size of 0 are both usable; an odd number of hex digits is not.
        EXPECT_EQ(problem.empty(), c.usable) << c.params;
    }
}

TEST(StratumMessagesTest, DifficultyBelowTwoToTheMinus32IsRefused) {
    // The floor itself is usable and the next double below it is not. Zero, negative numbers and
    // values that are no number get the other verdict, so below_floor is left for positive ones.
    const struct {
        json value;
        DifficultyVerdict verdict;
    } cases[] = {
        {1, DifficultyVerdict::usable},
        {16384, DifficultyVerdict::usable},
        {0.001, DifficultyVerdict::usable},
        {std::ldexp(1.0, -32), DifficultyVerdict::usable},
        {std::nextafter(std::ldexp(1.0, -32), 0.0), DifficultyVerdict::below_floor},
        {1e-300, DifficultyVerdict::below_floor},
        {0, DifficultyVerdict::not_positive_finite},
        {-1, DifficultyVerdict::not_positive_finite},
        {"8", DifficultyVerdict::not_positive_finite},
        {nullptr, DifficultyVerdict::not_positive_finite},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_difficulty(c.value), c.verdict) << c.value.dump();
}

TEST(StratumMessagesTest, OnlySmallNonNegativeIntegersAreOurIds) {
    EXPECT_EQ(response_id(json(0)), 0);
    EXPECT_EQ(response_id(json(INT32_MAX)), INT32_MAX);
    // The sum is made in 64 bits, since INT32_MAX + 1 would overflow an int. The string "5" is not
    // converted to a number.
    for (const json& id : {json(-1), json(int64_t(INT32_MAX) + 1), json(1.5), json("5"), json(nullptr)})
        EXPECT_EQ(response_id(id), std::nullopt) << id.dump();
}

}  // namespace
