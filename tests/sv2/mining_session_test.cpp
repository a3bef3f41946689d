/*
 * Drives a mining session through its whole life without a network or a real clock. Tests hand it
 * messages with an arrival time, then take out what it wants to send and the events it reports.
 * The order is fixed: setup, its answer, a channel request, its answer, then jobs and shares; a
 * message out of turn ends the session. Since taking messages or events empties the queue, tests
 * drain it before the step they want to look at.
 */
#include "sv2/mining_session.h"

#include <gtest/gtest.h>

namespace {

using namespace sv2;
using Kind = SessionEvent::Kind;
using std::chrono::seconds;

// An arbitrary zero point. The session is told the time with each receive and tick, so a test can
// cover an hour without waiting.
const MiningSession::Clock::time_point start{};

Bytes32 filled(uint8_t value) {
    Bytes32 bytes{};
    bytes.fill(value);
    return bytes;
}

SessionSettings settings() {
    SessionSettings s;
    s.user_identity = "account.worker1";
    s.nominal_hash_rate = 5e7f;
    s.endpoint_host = "pool.example";
    s.endpoint_port = 3336;
    s.vendor = "Palvoren";
    s.firmware = "1.0.0";
    return s;
}

// The test framework builds a new fixture for each test, so every test starts with a session that
// still awaits the setup answer.
struct sv2Session : ::testing::Test {
    MiningSession session{settings(), start};

    // One second after the start by default, well within the 30 s the pool has to answer.
    void feed(const Message& message, seconds at = seconds(1)) { session.receive(message, start + at); }

    // Setup and channel answered; channel 3 in group 9.
    void open(uint32_t success_flags = 0) {
        // The channel answer repeats request id 1, the id of the session's first request. Flags
        // given here reach the session as the pool's demands, such as a fixed version.
        feed(SetupConnectionSuccess{2, success_flags});
        feed(OpenStandardMiningChannelSuccess{1, 3, filled(0x0f), {1, 2, 3, 4}, 9});
        // Drops the setup, the channel request and the channel_opened event, so that later counts
        // cover just what the test itself causes.
        session.take_outgoing();
        session.take_events();
    }

    SessionEvent only_event() {
        std::vector<SessionEvent> events = session.take_events();
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? SessionEvent{Kind::closed} : events.front();
    }
};

TEST_F(sv2Session, SetsUpForStandardJobsThenOpensOneChannel) {
    // The setup message is queued on construction, before anything is received.
    std::vector<Message> sent = session.take_outgoing();
    ASSERT_EQ(sent.size(), 1u);
    const auto& setup = std::get<SetupConnection>(sent[0]);
    EXPECT_EQ(setup.protocol, 0);
    EXPECT_EQ(setup.min_version, 2);
    EXPECT_EQ(setup.max_version, 2);
    EXPECT_EQ(setup.flags, requires_standard_jobs);
    EXPECT_EQ(setup.endpoint_host, "pool.example");
    EXPECT_EQ(setup.vendor, "Palvoren");

    feed(SetupConnectionSuccess{2, 0});
    sent = session.take_outgoing();
    // The setup answer alone triggers the channel request; the caller does nothing in between.
    ASSERT_EQ(sent.size(), 1u);
    const auto& request = std::get<OpenStandardMiningChannel>(sent[0]);
    EXPECT_EQ(request.user_identity, "account.worker1");
    EXPECT_EQ(request.nominal_hash_rate, 5e7f);
    // All bits set is the largest 256-bit target, so the miner puts no limit of its own on the
    // pool's choice.
    EXPECT_EQ(request.max_target, filled(0xff));
    EXPECT_EQ(session.state(), MiningSession::State::awaiting_channel);

    feed(OpenStandardMiningChannelSuccess{1, 3, filled(0x0f), {1, 2}, 9});
    const SessionEvent opened = only_event();
    EXPECT_EQ(opened.kind, Kind::channel_opened);
    EXPECT_EQ(opened.channel_id, 3u);
    EXPECT_EQ(opened.target, filled(0x0f));
    EXPECT_EQ(opened.extranonce_prefix, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(session.state(), MiningSession::State::open);
}

TEST_F(sv2Session, FutureJobStartsWithItsPrevHashAndActiveJobsFollowIt) {
    open();
    feed(NewMiningJob{3, 20, std::nullopt, 0x20000000, filled(0xaa)});
    feed(NewMiningJob{3, 21, std::nullopt, 0x20000000, filled(0xab)});
    EXPECT_TRUE(session.take_events().empty()) << "a future job waits for its prev hash";

    // Channel 3 belongs to group 9, so the message applies to it, and the event still names
    // channel 3. Job 21 is picked by its id from the two waiting ones.
    feed(SetNewPrevHash{9, 21, filled(0x77), 1700000000, 0x1703a30c});  // to the group channel
    SessionEvent event = only_event();
    ASSERT_EQ(event.kind, Kind::job);
    EXPECT_EQ(event.job.job_id, 21u);
    EXPECT_EQ(event.job.channel_id, 3u);
    EXPECT_EQ(event.job.version, 0x20000000u);
    EXPECT_EQ(event.job.version_rolling_mask, rollable_version_bits);
    EXPECT_EQ(event.job.merkle_root, filled(0xab));
    EXPECT_EQ(event.job.prev_hash, filled(0x77));
    EXPECT_EQ(event.job.nbits, 0x1703a30cu);
    EXPECT_EQ(event.job.min_ntime, 1700000000u);
    EXPECT_TRUE(event.job.new_block);

    // A job with a time is active at once. It takes the previous hash from the last SetNewPrevHash
    // but its own minimum time, and new_block is false because the block has not changed.
    feed(NewMiningJob{3, 22, 1700000030u, 0x20000004, filled(0xac)});
    event = only_event();
    ASSERT_EQ(event.kind, Kind::job);
    EXPECT_EQ(event.job.job_id, 22u);
    EXPECT_EQ(event.job.prev_hash, filled(0x77));
    EXPECT_EQ(event.job.min_ntime, 1700000030u);
    EXPECT_FALSE(event.job.new_block);

    // Job 20 was queued for the block that did not come.
    feed(SetNewPrevHash{3, 20, filled(0x78), 1700000100, 0x1703a30c});
    event = only_event();
    EXPECT_EQ(event.kind, Kind::closed);
    EXPECT_EQ(event.text, "the pool's SetNewPrevHash names job 20, which it never sent as a future job");
}

TEST_F(sv2Session, FixedVersionPoolsGetNoRolling) {
    open(requires_fixed_version);
    feed(NewMiningJob{3, 1, std::nullopt, 0x20000000, filled(1)});
    feed(SetNewPrevHash{3, 1, filled(2), 5, 6});
    // With requires_fixed_version in the setup answer, the mask of version bits the miner may
    // change is zero.
    EXPECT_EQ(only_event().job.version_rolling_mask, 0u);
}

TEST_F(sv2Session, FutureJobsAreBounded) {
    open();
    // One job more than the limit: the newest must still be kept, so naming it starts a job. That
    // also empties the queue for the second half.
    for (uint32_t id = 1; id <= MiningSession::max_future_jobs + 1; ++id)
        feed(NewMiningJob{3, id, std::nullopt, 1, filled(uint8_t(id))});
    feed(SetNewPrevHash{3, uint32_t(MiningSession::max_future_jobs + 1), filled(2), 5, 6});
    EXPECT_EQ(only_event().kind, Kind::job);
    // Job 100 and the jobs after it are again one over the limit, and this time the test names the
    // one that must have been pushed out.
    feed(NewMiningJob{3, 100, std::nullopt, 1, filled(1)});
    for (uint32_t id = 1; id <= MiningSession::max_future_jobs; ++id)
        feed(NewMiningJob{3, 100 + id, std::nullopt, 1, filled(1)});
    feed(SetNewPrevHash{3, 100, filled(2), 5, 6});
    EXPECT_EQ(only_event().kind, Kind::closed) << "the lowest id made room";
}

TEST_F(sv2Session, SharesCarrySequenceNumbersAndGetTheirVerdicts) {
    open();
    // submit returns the sequence number it gave the share, counting from 0. The caller needs it
    // to match the later verdicts.
    EXPECT_EQ(session.submit(22, 0xdeadbeef, 1700000001, 0x20002000), 0u);
    EXPECT_EQ(session.submit(22, 0xdeadbef0, 1700000001, 0x20000000), 1u);
    const std::vector<Message> sent = session.take_outgoing();
    ASSERT_EQ(sent.size(), 2u);
    // The message puts the channel id and the sequence number before the values passed to submit,
    // which keep their order.
    EXPECT_EQ(std::get<SubmitSharesStandard>(sent[0]), (SubmitSharesStandard{3, 0, 22, 0xdeadbeef, 1700000001, 0x20002000}));

    feed(SubmitSharesError{3, 0, "stale-share"});
    SessionEvent event = only_event();
    EXPECT_EQ(event.kind, Kind::share_rejected);
    EXPECT_EQ(event.sequence_number, 0u);
    EXPECT_EQ(event.text, "stale-share");
    // Here the sequence number is the last one covered and count is the number of shares accepted,
    // so one answer can settle several.
    feed(SubmitSharesSuccess{3, 1, 1, 1024});
    event = only_event();
    EXPECT_EQ(event.kind, Kind::shares_accepted);
    EXPECT_EQ(event.sequence_number, 1u);
    EXPECT_EQ(event.count, 1u);

    feed(SetTarget{3, filled(0x01)});
    event = only_event();
    EXPECT_EQ(event.kind, Kind::target);
    EXPECT_EQ(event.target, filled(0x01));
    // Channel 4 is neither the channel nor its group; its messages are dropped without ending the
    // session.
    feed(SetTarget{4, filled(0x02)});
    feed(SubmitSharesSuccess{4, 1, 1, 1});
    EXPECT_TRUE(session.take_events().empty()) << "another channel's messages are not ours";
}

TEST_F(sv2Session, HashRateUpdatesAndClosingAreSent) {
    open();
    session.update_hash_rate(6e7f);
    feed(UpdateChannelError{3, "invalid-nominal-hashrate"});
    // A refused update is just reported: the session stays usable, and the close that follows is
    // still sent.
    EXPECT_EQ(only_event().text, "the pool refused the hash rate update: invalid-nominal-hashrate");
    session.close("shutdown");
    const std::vector<Message> sent = session.take_outgoing();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<UpdateChannel>(sent[0]).nominal_hash_rate, 6e7f);
    EXPECT_EQ(std::get<CloseChannel>(sent[1]), (CloseChannel{3, "shutdown"}));
    // Closing takes effect at once, without an answer from the pool, but the CloseChannel message
    // stays in the queue for the caller to send.
    EXPECT_EQ(session.state(), MiningSession::State::closed);
}

TEST_F(sv2Session, ReconnectIsReportedAndEndsTheSession) {
    open();
    feed(Reconnect{"other.example", 4444});
    const std::vector<SessionEvent> events = session.take_events();
    // The order matters to the caller: the new host and port come before the closed event that
    // ends the session.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::reconnect);
    EXPECT_EQ(events[0].host, "other.example");
    EXPECT_EQ(events[0].port, 4444);
    EXPECT_EQ(events[1].kind, Kind::closed);
}

// A row for the table below. open_first chooses whether the message meets a session awaiting its
// setup answer or one with an open channel, since the same message can be proper in one state and
// a breach in the other.
struct Ending {
    const char* name;
    bool open_first;
    Message message;
    const char* line;
};

TEST(sv2SessionEndings, EachBreachOrRefusalEndsItWithOneLine) {
    // SetupConnectionSuccess shows why the state counts: with version 2 it is the expected first
    // answer, but on an open channel it is out of turn. Flags are printed as eight hex digits, so
    // 0x2 reads 0x00000002.
    const std::vector<Ending> endings = {
        {"setup refused", false, SetupConnectionError{0x2, "unsupported-feature-flags"},
         "the pool refused the connection: unsupported-feature-flags (flags 0x00000002)"},
        {"other version", false, SetupConnectionSuccess{3, 0}, "the pool chose protocol version 3, not the 2 offered"},
        {"extended only", false, SetupConnectionSuccess{2, requires_extended_channels},
         "the pool accepts only extended channels; this miner opens a standard one"},
        {"job before the channel", false, NewMiningJob{}, "the pool sent NewMiningJob out of turn"},
        {"second setup answer", true, SetupConnectionSuccess{2, 0},
         "the pool sent SetupConnection.Success out of turn"},
        {"active job without a prev hash", true, NewMiningJob{3, 1, 5u, 1, {}},
         "the pool sent an active job before any SetNewPrevHash"},
        {"a miner's message", true, SubmitSharesStandard{}, "the pool sent a miner's message (SubmitSharesStandard)"},
        {"channel closed", true, CloseChannel{3, "maintenance"}, "the pool closed the channel: maintenance"},
    };
    for (const Ending& ending : endings) {
        MiningSession session(settings(), start);
        if (ending.open_first) {
            session.receive(SetupConnectionSuccess{2, 0}, start);
            session.receive(OpenStandardMiningChannelSuccess{1, 3, {}, {}, 0}, start);
            // Removes the channel_opened event, so that exactly one event, the ending, is left to
            // check.
            session.take_events();
        }
        session.receive(ending.message, start);
        const std::vector<SessionEvent> events = session.take_events();
        ASSERT_EQ(events.size(), 1u) << ending.name;
        EXPECT_EQ(events[0].kind, Kind::closed) << ending.name;
        EXPECT_EQ(events[0].text, ending.line) << ending.name;
        EXPECT_EQ(session.state(), MiningSession::State::closed);
        // On an open channel 3 this would give a target event; after the end it must give none.
        session.receive(SetTarget{3, {}}, start);
        EXPECT_TRUE(session.take_events().empty()) << ending.name << ": nothing after the end";
    }
}

TEST(sv2SessionEndings, ChannelRequestRefused) {
    MiningSession session(settings(), start);
    session.receive(SetupConnectionSuccess{2, 0}, start);
    session.receive(OpenMiningChannelError{1, "unknown-user"}, start);
    // The line names the user identity from the settings, since that is what the pool turned down.
    EXPECT_EQ(session.take_events().at(0).text, "the pool refused the channel for account.worker1: unknown-user");
}

TEST(sv2SessionEndings, APoolThatDoesNotAnswerIsLeftAfter30Seconds) {
    MiningSession setup(settings(), start);
    setup.tick(start + seconds(29));
    EXPECT_EQ(setup.state(), MiningSession::State::awaiting_setup);
    // The limit is inclusive: 29 s is still in time, exactly 30 s is not.
    setup.tick(start + seconds(30));
    EXPECT_EQ(setup.take_events().at(0).text, "the pool did not answer SetupConnection within 30 s");

    MiningSession channel(settings(), start);
    // The setup answer starts a new 30 s wait for the channel. Arriving at 10 s, it moves the
    // deadline to 40 s, so the tick at 39 s changes nothing.
    channel.receive(SetupConnectionSuccess{2, 0}, start + seconds(10));
    channel.tick(start + seconds(39));
    EXPECT_EQ(channel.state(), MiningSession::State::awaiting_channel) << "30 s from the setup answer";
    // No tick comes before this message, so receive has to check the deadline itself. If it looked
    // at the message first, the error would be a setup answer out of turn.
    channel.receive(SetupConnectionSuccess{2, 0}, start + seconds(40));
    EXPECT_EQ(channel.take_events().at(0).text, "the pool did not answer OpenStandardMiningChannel within 30 s")
        << "a late message is judged after the deadline";

    MiningSession opened(settings(), start);
    opened.receive(SetupConnectionSuccess{2, 0}, start);
    opened.receive(OpenStandardMiningChannelSuccess{1, 3, {}, {}, 0}, start + seconds(5));
    // Nothing has arrived for almost an hour, but the deadline applies to awaited answers and
    // ended with the channel's opening.
    opened.tick(start + seconds(3600));
    EXPECT_EQ(opened.state(), MiningSession::State::open) << "an open channel may be quiet";
}

}  // namespace
