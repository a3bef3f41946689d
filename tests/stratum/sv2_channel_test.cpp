/*
 * Drives one Sv2Channel through a pool session without a socket or a real clock: each test hands
 * it decoded pool messages with an explicit time, then inspects the messages and events it has
 * queued. The fixture's helpers bring a channel to a known state and drain both queues, so later
 * checks see only what the step under test produced. Order matters throughout: setup is answered
 * first, then the channel is opened, then a job and its previous hash arrive, and only then are
 * shares submitted. A separate test checks the conversion from target to difficulty against the
 * miner's own conversion back.
 */
#include "stratum/sv2_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "crypto/share_target.h"

namespace {

using namespace stratum_v2;
using Kind = SessionEvent::Kind;
using sv2::Bytes32;
using std::chrono::seconds;

// The clock's epoch serves as time zero, and every test time is an offset from it, so expiries and
// deadlines can be hit exactly without waiting.
const Sv2Channel::Clock::time_point start{};

Bytes32 filled(uint8_t value) {
    Bytes32 bytes{};
    bytes.fill(value);
    return bytes;
}

// A target as a little-endian U256 whose top nonzero byte is `top` at `index`.
Bytes32 target_with(size_t index, uint8_t top) {
    Bytes32 target{};
    target[index] = top;
    // Filling the lower bytes gives the largest value with that top byte: index 24 with 0x01 is 2
    // * 2^192 - 1.
    for (size_t i = 0; i < index; ++i)
        target[i] = 0xff;
    return target;
}

sv2::SessionSettings settings() {
    sv2::SessionSettings s;
    s.user_identity = "account.worker1";
    s.nominal_hash_rate = 2e6f;
    s.endpoint_host = "127.0.0.1";
    s.endpoint_port = 3336;
    return s;
}

// The version differs from the job's 0x20000000 in bit 13, so a test can tell that the share's
// version, not the job's, reaches the pool.
Share share_of(const std::string& job_id, uint32_t nonce) {
    Share share;
    share.job_id = job_id;
    share.nonce = nonce;
    share.ntime = 0x6500000a;
    share.version = 0x20002000;
    share.difficulty = 1;
    return share;
}

// Notes are dropped unless asked for, so a comparison of event order doesn't depend on log lines.
std::vector<Kind> kinds(const std::vector<SessionEvent>& events, bool with_notes = false) {
    std::vector<Kind> out;
    for (const SessionEvent& event : events)
        if (with_notes || event.kind != Kind::note)
            out.push_back(event.kind);
    return out;
}

struct Sv2ChannelTest : ::testing::Test {
    Sv2Channel channel{settings(), nullptr, start};

    void feed(const sv2::Message& message, seconds at = seconds(1)) { channel.receive(message, start + at); }

    // Taking the events empties the channel's queue, so a bare call also serves to discard what
    // earlier steps produced.
    std::vector<SessionEvent> events() {
        std::vector<SessionEvent> all = channel.take_events();
        std::vector<SessionEvent> out;
        for (SessionEvent& event : all)
            if (event.kind != Kind::note)
                out.push_back(std::move(event));
        return out;
    }

    // Channel 3 open, then job 7 on a new block.
    void open_with_job() {
        feed(sv2::SetupConnectionSuccess{2, 0});
        feed(sv2::OpenStandardMiningChannelSuccess{1, 3, filled(0x0f), {0xab, 0xcd}, 9});
        new_block(7);
        channel.take_outgoing();
        channel.take_events();
    }

    // The job comes without a start time and so waits; the previous hash naming the same id makes
    // it current, hence the order. Its merkle root repeats the job id in each byte, which lets a
    // test recognise it.
    void new_block(uint32_t job_id, seconds at = seconds(1)) {
        feed(sv2::NewMiningJob{3, job_id, std::nullopt, 0x20000000, filled(uint8_t(job_id))}, at);
        feed(sv2::SetNewPrevHash{3, job_id, filled(0x11), 0x6500000a, 0x1d00ffff}, at);
    }

    void submit(const std::string& job_id, uint32_t nonce, seconds at = seconds(2)) {
        channel.submit(share_of(job_id, nonce), start + at, false);
    }
};

TEST(Sv2Target, TheDifficultyNeverLetsThroughAHashThePoolsTargetRefuses) {
    const struct {
        Bytes32 target;
        double difficulty;
    } cases[] = {
        // Difficulty 1: 0xffff * 2^208.
        {[] {
             Bytes32 t{};
             t[26] = 0xff;
             t[27] = 0xff;
             return t;
         }(),
         1.0},
        {target_with(24, 0x01), 0xffff * 0x1p208 / (0x1p192 * 2 - 1)},
        {target_with(20, 0x7f), 0xffff * 0x1p208 / (0x80 * 0x1p160 - 1)},
        {target_with(31, 0x7f), 0xffff * 0x1p208 / (0x1p255 - 1)},
    };
    for (const auto& c : cases) {
        const double difficulty = difficulty_of_target(c.target);
        // The ratio is compared because the difficulties span many magnitudes: the last case is
        // about 4.7e-10, where an absolute tolerance of 1e-9 would accept even zero.
        EXPECT_NEAR(difficulty / c.difficulty, 1, 1e-9);
        // The miner's own target from that difficulty is at most the pool's.
        uint32_t words[8];
        diff_to_target(words, difficulty);
        bool at_most = true;
        // Compares from the most significant word, bytes 28 to 31, down; the first difference
        // decides, and equal targets pass. The check is exact because a difficulty rounded
        // slightly down would pass the ratio test yet yield a target above the pool's.
        for (int word = 7; word >= 0; --word) {
            uint32_t pool_word;
            std::memcpy(&pool_word, c.target.data() + 4 * word, 4);
            if (words[word] != pool_word) {
                at_most = words[word] < pool_word;
                break;
            }
        }
        EXPECT_TRUE(at_most) << difficulty;
    }
}

TEST_F(Sv2ChannelTest, OpensWithTheWorkerAndTheRateThenGivesReadyDifficultyMaskAndAJobWithItsRoot) {
    feed(sv2::SetupConnectionSuccess{2, 0});
    const std::vector<sv2::Message> sent = channel.take_outgoing();
    // Nothing was drained since construction, so the setup request is still first and the open
    // request follows it.
    ASSERT_EQ(sent.size(), 2u);
    const auto& open = std::get<sv2::OpenStandardMiningChannel>(sent[1]);
    EXPECT_EQ(open.user_identity, "account.worker1");
    EXPECT_EQ(open.nominal_hash_rate, 2e6f);

    feed(sv2::OpenStandardMiningChannelSuccess{1, 3, target_with(26, 0xff), {0xab, 0xcd}, 9});
    new_block(7);
    const std::vector<SessionEvent> out = events();
    ASSERT_EQ(kinds(out), (std::vector<Kind>{Kind::ready, Kind::difficulty, Kind::version_mask, Kind::job}));
    // The target has 27 bytes of 0xff, so it is 2^216 - 1, and 0xffff * 2^208 over that is about
    // 255.996.
    EXPECT_NEAR(out[1].difficulty, 0xffff / 256.0, 1e-6);
    EXPECT_EQ(out[2].version_mask, sv2::rollable_version_bits);
    const MiningWork& job = *out[3].job;
    EXPECT_EQ(job.get_job_id(), "7");
    EXPECT_TRUE(job.get_clean_jobs());
    EXPECT_EQ(job.nbits(), 0x1d00ffffu);
    EXPECT_EQ(job.ntime(), 0x6500000au);
    EXPECT_EQ(job.merkle_root(), filled(7));
    // On a standard channel the pool supplies the finished merkle root, leaving no extranonce for
    // the miner to vary.
    EXPECT_EQ(job.xnonce2_values(), 1u);
    EXPECT_EQ(channel.extranonce_prefix(), "abcd");
    EXPECT_TRUE(channel.ready());
}

TEST_F(Sv2ChannelTest, SharesGoWithSequenceNumbersAndOneSuccessAnswersEveryEarlierOne) {
    open_with_job();
    submit("7", 100);
    submit("7", 200);
    submit("7", 300);
    const std::vector<sv2::Message> sent = channel.take_outgoing();
    ASSERT_EQ(sent.size(), 3u);
    const auto& second = std::get<sv2::SubmitSharesStandard>(sent[1]);
    EXPECT_EQ(second.channel_id, 3u);
    // Numbering starts at 0, so the second share carries 1.
    EXPECT_EQ(second.sequence_number, 1u);
    EXPECT_EQ(second.job_id, 7u);
    EXPECT_EQ(second.nonce, 200u);
    EXPECT_EQ(second.ntime, 0x6500000au);
    EXPECT_EQ(second.version, 0x20002000u);
    EXPECT_EQ(kinds(events()), (std::vector<Kind>(3, Kind::share_sent)));

    feed(sv2::SubmitSharesError{3, 0, "difficulty-too-low"}, seconds(3));
    // This success covers sequence numbers up to 1. Share 0 already has its error, so only share 1
    // is reported as accepted, and share 2 stays pending.
    feed(sv2::SubmitSharesSuccess{3, 1, 1, 1}, seconds(3));
    std::vector<SessionEvent> out = events();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].accepted);
    EXPECT_EQ(out[0].share->nonce, 100u);
    EXPECT_EQ(out[0].reason, "difficulty-too-low");
    EXPECT_TRUE(out[1].accepted);
    EXPECT_EQ(out[1].share->nonce, 200u);
    EXPECT_EQ(out[1].request_id, 1);
    EXPECT_EQ(channel.pending_submits(), 1u);

    // The last one is never answered: given up after the expiry, as on a v1 session.
    channel.advance_time(start + seconds(2) + Sv2Channel::submit_expiry);
    out = events();
    ASSERT_EQ(kinds(out), (std::vector<Kind>{Kind::unanswered}));
    EXPECT_EQ(out[0].shares.at(0).nonce, 300u);
}

TEST_F(Sv2ChannelTest, ANewBlockMakesEarlierJobsStaleBeforeAndAfterTheyAreSent) {
    open_with_job();
    submit("7", 1);
    new_block(8, seconds(3));
    // Discards the sent share and the new job's events, so the next check sees only the two late
    // submissions.
    events();
    // Found on the old block after the pool moved on: not sent.
    submit("7", 2, seconds(4));
    // An id that matches no job gets the same outcome as an outdated one.
    submit("not-a-job", 3, seconds(4));
    EXPECT_EQ(kinds(events()), (std::vector<Kind>{Kind::share_not_sent_stale, Kind::share_not_sent_stale}));
    // The single message is the share sent before the new block.
    EXPECT_EQ(channel.take_outgoing().size(), 1u);
    // Sent before the new block, refused as stale just after it: stale, not rejected.
    feed(sv2::SubmitSharesError{3, 0, "stale-share"}, seconds(5));
    EXPECT_EQ(kinds(events()), (std::vector<Kind>{Kind::stale_verdict}));
}

TEST_F(Sv2ChannelTest, TheEndsOfASessionReachTheLoop) {
    open_with_job();
    feed(sv2::Reconnect{"", 0});
    std::vector<SessionEvent> out = events();
    // The reconnect event must precede the end, so the loop learns where to go before it drops the
    // session. Port 0 in the message resolves to the configured 3336.
    ASSERT_EQ(kinds(out), (std::vector<Kind>{Kind::reconnect, Kind::ended}));
    EXPECT_EQ(out[0].port, 3336);
    EXPECT_TRUE(channel.ended());

    Sv2Channel refused(settings(), nullptr, start);
    refused.receive(sv2::SetupConnectionError{0, "unsupported-feature-flags"}, start + seconds(1));
    out = refused.take_events();
    // Notes are included here because the pool's reason is checked in the note's text.
    ASSERT_EQ(kinds(out, true), (std::vector<Kind>{Kind::note, Kind::ended}));
    EXPECT_EQ(out[0].text, "[StratumV2] Session ended: the pool refused the connection: unsupported-feature-flags "
                           "(flags 0x00000000)");

    // A pool that never answers the setup is given up at its deadline.
    Sv2Channel silent(settings(), nullptr, start);
    EXPECT_EQ(silent.deadline(), start + sv2::MiningSession::answer_deadline);
    // Reaching the deadline exactly is enough to end the session; it need not be passed.
    silent.advance_time(start + sv2::MiningSession::answer_deadline);
    EXPECT_TRUE(silent.ended());
}

}  // namespace
