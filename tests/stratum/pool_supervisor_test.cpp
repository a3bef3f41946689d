/*
 * Checks PoolSupervisor, which decides what to do with pool connections and shares but leaves the
 * doing to the loop, for which it queues PoolAction entries. The tests play the loop: they set a
 * fake time, call before_wait(), report what happened to a link through calls such as
 * active_ready(), active_ended() or trial_job(), and compare the actions taken out. The supervisor
 * works on the PoolRotation that the fixture owns, so the current pool can be read there. Order
 * matters: a pass has to open a link before its fate is reported, and waits run from the time
 * given with the report.
 */
#include "stratum/pool_supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

using stratum_v1::LinkRole;
using stratum_v1::LinkSummary;
using stratum_v1::PoolAction;
using stratum_v1::PoolSupervisor;
using stratum_v1::SupervisorSettings;
using Kind = PoolAction::Kind;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Ports run from 3331 and credentials from w1 and p1, so a test can tell from a single action
// which pool it was made for. Pool 2 is index 1 with port 3332, w2 and p2.
std::vector<PoolEntry> pools(size_t count) {
    std::vector<PoolEntry> list;
    for (size_t i = 0; i < count; ++i) {
        const std::string host = "pool" + std::to_string(i + 1) + ".example";
        const uint16_t port = uint16_t(3331 + i);
        list.push_back({"stratum+tcp://" + host + ":" + std::to_string(port), {"stratum+tcp", host, port, false, {}},
                        "w" + std::to_string(i + 1), "p" + std::to_string(i + 1)});
    }
    return list;
}

// The supervisor judges a share by its connection number and job id. A share given a block_hash is
// a block candidate, which is logged, counted and kept after a lost connection; the other fields
// are fixed filler.
Share share_of(uint64_t connection, const std::string& job_id, const std::string& block_hash = "") {
    Share share;
    share.connection = connection;
    share.job_id = job_id;
    share.extranonce2 = {0, 0, 0, 0};
    share.ntime = 0x5ba350df;
    share.nonce = 42;
    share.block_hash = block_hash;
    return share;
}

// An authorized session whose id follows from its extranonce1, such as s-0a0b0c0d, so tests can
// see which session a later connection tries to resume. ready_since stays unset: without it the
// summary describes a link that did not finish its handshake.
LinkSummary link(const std::string& xnonce1 = "0a0b0c0d", std::vector<Share> unanswered = {}) {
    LinkSummary summary;
    summary.session_id = "s-" + xnonce1;
    summary.xnonce1 = xnonce1;
    summary.authorized = true;
    summary.unanswered = std::move(unanswered);
    return summary;
}

// The supervisor on fake time, in milliseconds from zero, with what it asked
// for since the last look.
class SupervisorTest : public testing::Test {
protected:
    // May be called again within a test for a fresh rotation and supervisor. With the default
    // limit of one, the first failed attempt moves on if there is a second pool. taken is not
    // cleared here, so a test that searches it over several cases clears it first.
    void start(size_t pool_count, unsigned failover_after = 1, seconds failback = seconds(60)) {
        rotation = std::make_unique<PoolRotation>(pools(pool_count), failover_after, failback);
        SupervisorSettings settings;
        settings.reply_wait = seconds(5);
        settings.trial_limit = seconds(20);
        supervisor = std::make_unique<PoolSupervisor>(*rotation, settings, now);
    }

    // A pass of the loop at the given time.
    std::vector<PoolAction> pass_at(milliseconds when) {
        now = Clock::time_point{} + when;
        supervisor->before_wait(now);
        return take();
    }

    // Empties the supervisor's queue. The copy in taken lets a test look for an action that an
    // earlier step already took out.
    std::vector<PoolAction> take() {
        std::vector<PoolAction> actions = supervisor->take_actions();
        taken.insert(taken.end(), actions.begin(), actions.end());
        return actions;
    }

    // The actions' kinds and lines, in order, for comparing whole sequences.
    static std::vector<Kind> kinds(const std::vector<PoolAction>& actions) {
        std::vector<Kind> result;
        for (const PoolAction& action : actions)
            result.push_back(action.kind);
        return result;
    }

    static std::vector<std::string> lines(const std::vector<PoolAction>& actions) {
        std::vector<std::string> result;
        for (const PoolAction& action : actions)
            if (action.kind == Kind::note)
                result.push_back(action.text);
        return result;
    }

    static std::vector<PoolAction> of_kind(const std::vector<PoolAction>& actions, Kind kind) {
        std::vector<PoolAction> result;
        std::copy_if(actions.begin(), actions.end(), std::back_inserter(result),
                     [kind](const PoolAction& action) { return action.kind == kind; });
        return result;
    }

    // Opens the link in use and takes it through its handshake.
    void connect(milliseconds when, const LinkSummary& summary = link()) {
        // One pass must open exactly one link, in the active role; a pass that comes before the
        // reconnect wait is over opens none and fails here.
        const std::vector<PoolAction> opened = of_kind(pass_at(when), Kind::open_link);
        ASSERT_EQ(opened.size(), 1u);
        ASSERT_EQ(opened[0].role, LinkRole::active);
        LinkSummary ready = summary;
        ready.ready_since = now;
        supervisor->active_ready(ready);
        take();
    }

    // The link in use ends; in_use: it had finished its handshake at from.
    std::vector<PoolAction> end_active(milliseconds when, std::optional<milliseconds> in_use_since = std::nullopt,
                                       LinkSummary summary = link(),
                                       std::optional<std::pair<uint16_t, seconds>> reconnect = std::nullopt) {
        now = Clock::time_point{} + when;
        // With ready_since the link counts as one that was in use; without it, as a failed
        // attempt, which counts towards failover and lengthens the wait.
        if (in_use_since)
            summary.ready_since = Clock::time_point{} + *in_use_since;
        supervisor->active_ended(summary, reconnect, now);
        return take();
    }

    // The wait the last "reconnecting in" line announced.
    static std::string announced_wait(const std::vector<PoolAction>& actions) {
        for (const std::string& line : lines(actions)) {
            const size_t at = line.find("reconnecting in ");
            // The phrase is 16 characters long, so the rest of the line is the wait itself, such
            // as 2 s. The first note that has the phrase decides.
            if (at != std::string::npos)
                return line.substr(at + 16);
        }
        return "none";
    }

    std::unique_ptr<PoolRotation> rotation;
    std::unique_ptr<PoolSupervisor> supervisor;
    Clock::time_point now{};
    std::vector<PoolAction> taken;
};

TEST_F(SupervisorTest, FailsOverToTheBackupAndBackThroughATrialWithEachPoolsCredentials) {
    start(2, 2, seconds(10));
    const std::vector<PoolAction> first = of_kind(pass_at(milliseconds(0)), Kind::open_link);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].url.host, "pool1.example");
    EXPECT_EQ(first[0].settings.worker_name, "w1");

    // Two failed attempts in a row move on; the first only waits.
    EXPECT_TRUE(of_kind(end_active(milliseconds(100)), Kind::pool_switched).empty());
    // The attempt failed at 100 ms and the first wait is 1 s, so 1100 ms is the earliest.
    EXPECT_TRUE(pass_at(milliseconds(1099)).empty()) << "reconnected before the wait was over";
    ASSERT_EQ(of_kind(pass_at(milliseconds(1100)), Kind::open_link).size(), 1u);
    const std::vector<PoolAction> moved = end_active(milliseconds(1200));
    EXPECT_EQ(kinds(moved), (std::vector<Kind>{Kind::drop_active, Kind::note, Kind::pool_switched, Kind::note}));
    EXPECT_EQ(moved[1].text, "[StratumClient] Switching to pool 2: stratum+tcp://pool2.example:3332");
    EXPECT_EQ(moved[1].stream, PoolAction::Stream::standard_output);
    EXPECT_EQ(moved[2].pool, 1u);

    const std::vector<PoolAction> backup = of_kind(pass_at(milliseconds(2200)), Kind::open_link);
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(backup[0].url.port, 3332);
    EXPECT_EQ(backup[0].settings.worker_name, "w2");
    EXPECT_EQ(backup[0].settings.worker_password, "p2");
    LinkSummary at_backup = link("01020304");
    at_backup.ready_since = now;
    at_backup.next_request_id = 7;
    supervisor->active_ready(at_backup);
    const std::uint64_t backup_connection = supervisor->connection();

    // The failback period runs from the arrival at the backup.
    EXPECT_TRUE(of_kind(pass_at(milliseconds(11199)), Kind::open_link).empty());
    // Arrival is the switch at 1200 ms, not the handshake at 2200 ms; 10 s later gives 11200 ms.
    const std::vector<PoolAction> trial = of_kind(pass_at(milliseconds(11200)), Kind::open_link);
    ASSERT_EQ(trial.size(), 1u);
    EXPECT_EQ(trial[0].role, LinkRole::trial);
    EXPECT_EQ(trial[0].settings.worker_name, "w1");
    EXPECT_EQ(trial[0].settings.resume_session_id, "") << "the backup's session id went to pool 1";
    EXPECT_TRUE(supervisor->trying_failback());

    // What the trial pool sends before its first job is held back, because the backup is still in
    // use. The job is what decides the return: it releases the difficulty and the mask as actions.
    supervisor->trial_difficulty(2);
    supervisor->trial_version_mask(0x1fffe000);
    supervisor->trial_job(at_backup, link("0a0b0c0d"), now);
    const std::vector<PoolAction> back = take();
    // The backup's link goes before the trial is promoted, and the mask and difficulty come last
    // so that they apply to the promoted link.
    EXPECT_EQ(kinds(back), (std::vector<Kind>{Kind::note, Kind::pool_switched, Kind::drop_active, Kind::promote_trial,
                                              Kind::pool_connected, Kind::apply_version_mask,
                                              Kind::apply_difficulty}));
    EXPECT_EQ(back[0].text, "[StratumClient] Switching to pool 1: stratum+tcp://pool1.example:3331");
    EXPECT_EQ(back[4].text, "pool1.example:3331");
    EXPECT_EQ(back[5].version_mask, 0x1fffe000u);
    EXPECT_EQ(back[6].difficulty, 2);
    EXPECT_EQ(rotation->current(), 0u);
    EXPECT_TRUE(supervisor->connected());
    EXPECT_FALSE(supervisor->trying_failback());
    // The promoted link counts as a new connection, so shares found for the backup can be told
    // apart and are not sent to pool 1.
    EXPECT_EQ(supervisor->connection(), backup_connection + 1);
}

// A pool that failed to prove its identity is not worth the attempts left
// before failover: the next pool is tried at once. Alone, it is retried with
// the usual back-off.
TEST_F(SupervisorTest, AnUntrustedPoolMovesOnAtOnce) {
    start(2, 3);
    pass_at(milliseconds(0));
    LinkSummary untrusted;
    untrusted.untrusted = true;
    const std::vector<PoolAction> moved = end_active(milliseconds(100), std::nullopt, untrusted);
    ASSERT_EQ(of_kind(moved, Kind::pool_switched).size(), 1u);
    EXPECT_EQ(rotation->current(), 1u);
    EXPECT_EQ(announced_wait(moved), "1 s");

    // With nowhere to go the untrusted pool is kept and its waits double, 1 s and then 2 s.
    start(1, 3);
    pass_at(milliseconds(0));
    const std::vector<PoolAction> alone = end_active(milliseconds(100), std::nullopt, untrusted);
    EXPECT_TRUE(of_kind(alone, Kind::pool_switched).empty());
    EXPECT_EQ(announced_wait(alone), "1 s");
    pass_at(milliseconds(1100));
    EXPECT_EQ(announced_wait(end_active(milliseconds(1200), std::nullopt, untrusted)), "2 s");
}

// Each way a trial can fail leaves the backup in use with one line, and the
// next preferred pool of the period is tried after it.
TEST_F(SupervisorTest, FailbackTrialsThatFailKeepTheBackupAndTryTheNextPool) {
    const struct {
        const char* why;
        // Reports the failure to the supervisor; a null entry reports nothing and lets the 20 s
        // trial limit run out.
        void (*fail)(PoolSupervisor&);
        milliseconds at;
    } cases[] = {
        {"not authorized", [](PoolSupervisor& s) { s.trial_ready(false); }, milliseconds(1)},
        {"the connection ended before a job came", [](PoolSupervisor& s) { s.trial_ended(); }, milliseconds(1)},
        {"no job in time", nullptr, seconds(20)},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.why);
        taken.clear();
        start(3, 1, seconds(30));
        // Failures at 0 s and 1 s lead to pool 3, so the 30 s period ends at 31 s and the pass at
        // 32 s finds it due. Pool 3 is connected at 2 s, after its 1 s wait.
        pass_at(milliseconds(0));
        end_active(milliseconds(0));
        pass_at(milliseconds(1000));
        end_active(milliseconds(1000));
        ASSERT_EQ(rotation->current(), 2u);
        connect(milliseconds(2000));

        const std::vector<PoolAction> trial = of_kind(pass_at(seconds(32)), Kind::open_link);
        ASSERT_EQ(trial.size(), 1u);
        EXPECT_EQ(trial[0].pool, 0u);
        // A handshake alone does not end the trial: it goes on until a job comes, a failure is
        // reported or the limit passes.
        supervisor->trial_ready(true);
        if (failure.fail)
            failure.fail(*supervisor);
        if (!failure.fail) {
            EXPECT_EQ(supervisor->deadline(), now + seconds(20)) << "nothing wakes the loop to give the trial up";
        }
        // The period's list is not used up by one failure: the same pass reports pool 1, drops its
        // link and opens a trial with pool 2.
        const std::vector<PoolAction> ended = pass_at(seconds(32) + failure.at);
        ASSERT_GE(ended.size(), 2u);
        EXPECT_EQ(ended[0].text, std::string("[StratumClient] Pool 1 is not back yet (") + failure.why +
                                     "); staying on pool 3");
        EXPECT_EQ(ended[0].level, stratum_v1::SessionEvent::Level::event) << "the outcome shows even under -q";
        EXPECT_EQ(ended[1].kind, Kind::drop_trial);
        const std::vector<PoolAction> next = of_kind(ended, Kind::open_link);
        ASSERT_EQ(next.size(), 1u) << "pool 2 waits for the next period";
        EXPECT_EQ(next[0].pool, 1u);
        EXPECT_EQ(next[0].role, LinkRole::trial);
        EXPECT_EQ(rotation->current(), 2u);
    }
}

// Failed attempts wait 1, 2, 4 ... 30 s; a connection that was in use gets
// the first wait again, and so does a new pool.
TEST_F(SupervisorTest, ReconnectWaitsDoubleUpToTheirCeilingAndStartOverAfterUse) {
    start(1);
    const char* waits[] = {"1 s", "2 s", "4 s", "8 s", "16 s", "30 s", "30 s"};
    milliseconds at(0);
    pass_at(at);
    for (const char* wait : waits) {
        const std::vector<PoolAction> ended = end_active(at);
        EXPECT_EQ(announced_wait(ended), wait);
        EXPECT_EQ(of_kind(ended, Kind::note).back().stream, PoolAction::Stream::standard_error);
        at = seconds(100) + at;
        ASSERT_EQ(of_kind(pass_at(at), Kind::open_link).size(), 1u);
    }
    EXPECT_EQ(supervisor->deadline(), Clock::time_point::max()) << "a link is open: nothing of the supervisor's due";

    supervisor->active_ready(link());
    // Ready and ended at the same moment still counts as used, so the waits start over. The run is
    // then 1 s after use, 1 s after the first failed attempt and 2 s after the second.
    EXPECT_EQ(announced_wait(end_active(at, at)), "1 s");
    pass_at(at + seconds(1));
    EXPECT_EQ(announced_wait(end_active(at + seconds(1))), "1 s") << "a wait after use counts as none";
    pass_at(at + seconds(2));
    EXPECT_EQ(announced_wait(end_active(at + seconds(2))), "2 s");
}

// What a resumed connection is opened with: the session id of the one before
// it, no configure when the pool hung up on it, request ids that go on.
TEST_F(SupervisorTest, AResumedConnectionCarriesWhatTheLastOneLeft) {
    start(1);
    connect(milliseconds(0), link("0a0b0c0d"));
    // The request id and the refused configure are taken from the summary given when the link
    // ends, so they are set there and not in the one that reported it ready.
    LinkSummary left = link("0a0b0c0d");
    left.next_request_id = 12;
    left.refused_configure = true;
    end_active(milliseconds(500), milliseconds(0), left);
    const std::vector<PoolAction> opened = of_kind(pass_at(milliseconds(1500)), Kind::open_link);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].settings.resume_session_id, "s-0a0b0c0d");
    EXPECT_TRUE(opened[0].settings.skip_configure);
    EXPECT_EQ(opened[0].settings.first_request_id, 12);
    EXPECT_EQ(opened[0].settings.reply_wait, seconds(5));
}

// client.reconnect: the first is obeyed as asked, each one after waits at
// least a doubling back-off, a pool's longer wait counts, and a connection
// in use a minute starts the back-off over. The port moves, the host stays.
TEST_F(SupervisorTest, ReconnectRequestsArePacedByABackOffThatStartsFree) {
    start(1);
    // The back-off on its own runs 0, 1, 2, 4, 8 s. In the fourth request the pool's 9 s beats 4
    // s, yet the back-off still doubles, so the fifth waits 8 s. The sixth follows 60 s of use and
    // is free again.
    const struct {
        seconds asked;
        milliseconds in_use;
        const char* wait;
    } requests[] = {
        {seconds(0), seconds(1), "0 s"}, {seconds(0), seconds(1), "1 s"}, {seconds(0), seconds(1), "2 s"},
        {seconds(9), seconds(1), "9 s"}, {seconds(0), seconds(1), "8 s"}, {seconds(0), seconds(60), "0 s"},
        {seconds(0), seconds(1), "1 s"},
    };
    milliseconds at(0);
    // 4000 stands for no request yet, when the configured port 3331 is expected; after that the
    // port must be the one from the last request.
    uint16_t port = 4000;
    for (const auto& request : requests) {
        SCOPED_TRACE(request.wait);
        const std::vector<PoolAction> opened = of_kind(pass_at(at), Kind::open_link);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].url.host, "pool1.example");
        EXPECT_EQ(opened[0].url.port, port == 4000 ? 3331 : port);
        supervisor->active_ready(link());
        ++port;
        at += request.in_use;
        const std::vector<PoolAction> ended = end_active(at, at - request.in_use, link(), std::make_pair(port, request.asked));
        EXPECT_EQ(announced_wait(ended), request.wait);
        // Longer than the waits in the table, so the next pass opens the link. This idle time does
        // not count as use.
        at += seconds(60);
    }
}

// Shares leave at the share limit's pace, the rest wait in a bounded queue;
// a share of an earlier connection never leaves.
TEST_F(SupervisorTest, TheShareQueueKeepsThePaceAndItsBound) {
    start(1);
    connect(milliseconds(0));
    const uint64_t connection = supervisor->connection();
    std::vector<Share> found;
    // 151 shares: one of an earlier connection, which is counted stale, and 150 of this one. 100
    // leave at once, and at 50 a second the next two half seconds bring 25 each, which empties the
    // queue at 1000 ms.
    found.push_back(share_of(connection - 1, "old"));
    for (int i = 0; i < 150; ++i)
        found.push_back(share_of(connection, "j1"));
    supervisor->shares_found(found);

    const std::vector<PoolAction> first = pass_at(milliseconds(0));
    EXPECT_EQ(of_kind(first, Kind::send_share).size(), 100u) << "the burst";
    EXPECT_EQ(of_kind(first, Kind::share_stale).size(), 1u);
    EXPECT_EQ(lines(first).front(), "[StratumClient::mining_submit] Share of a job from an earlier connection not sent");
    // With shares still queued the loop must wake for the pace; with an empty queue there is
    // nothing to wake for.
    EXPECT_EQ(supervisor->deadline(), now + PoolSupervisor::share_pace_wake);
    EXPECT_EQ(of_kind(pass_at(milliseconds(500)), Kind::send_share).size(), 25u);
    EXPECT_EQ(of_kind(pass_at(milliseconds(1000)), Kind::send_share).size(), 25u);
    EXPECT_FALSE(supervisor->has_unsent_shares());
    EXPECT_EQ(supervisor->deadline(), Clock::time_point::max());

    // Without a connection nothing leaves and the oldest go past the bound.
    end_active(milliseconds(1000), milliseconds(0));
    // Three more than the queue holds, so the three oldest are dropped. At 1500 ms the 1 s
    // reconnect wait is not over yet, so the others stay.
    supervisor->shares_found(std::vector<Share>(PoolSupervisor::max_unsent_shares + 3, share_of(connection, "j1")));
    const std::vector<PoolAction> dropped = take();
    EXPECT_EQ(of_kind(dropped, Kind::shares_dropped).size(), 3u);
    EXPECT_TRUE(of_kind(pass_at(milliseconds(1500)), Kind::send_share).empty());
}

TEST_F(SupervisorTest, SharesNotSentAreReportedOncePerInterval) {
    start(1);
    connect(milliseconds(0));
    ASSERT_TRUE(supervisor->not_sent_report_due(now));
    // The second argument is a running total, not the number since the last report: 7 and then 9
    // make the second line say 2.
    supervisor->report_not_sent(now, 0);
    EXPECT_TRUE(take().empty()) << "nothing dropped, nothing said";
    now += seconds(10);
    supervisor->report_not_sent(now, 7);
    EXPECT_EQ(lines(take()), std::vector<std::string>{"[StratumClient::mining_submit] 7 shares not sent: over 50 a second"});
    now += seconds(5);
    EXPECT_FALSE(supervisor->not_sent_report_due(now));
    now += seconds(5);
    supervisor->report_not_sent(now, 9);
    EXPECT_EQ(lines(take()), std::vector<std::string>{"[StratumClient::mining_submit] 2 shares not sent: over 50 a second"});
}

// A block candidate a lost connection left unanswered goes once more, only
// on a session resumed with its extranonce1 whose newest job is still its
// own; any other way it is counted stale with the reason.
TEST_F(SupervisorTest, UnansweredBlockCandidatesAreSentAgainOnceOnTheirOwnResumedJob) {
    // newest_job is the job the new connection announces, and other_pool makes an attempt fail in
    // between, so that the rotation has moved on before a link gets ready.
    const struct {
        const char* name;
        std::string xnonce1_after;
        std::string newest_job;
        bool other_pool;
        std::string line;
    } cases[] = {
        {"resumed", "0a0b0c0d", "j1", false,
         "[StratumClient::mining_submit] Block candidate 00ab sent again on the resumed session"},
        {"newer job", "0a0b0c0d", "j2", false,
         "[StratumClient::mining_submit] Block candidate 00ab not sent again: its job is no longer the newest"},
        {"other extranonce1", "ffffffff", "j1", false,
         "[StratumClient::mining_submit] Block candidate 00ab not sent again: the pool gave another extranonce1"},
        {"other pool", "0a0b0c0d", "j1", true,
         "[StratumClient::mining_submit] Block candidate 00ab not sent again: the miner moved to another pool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        taken.clear();
        start(2, c.other_pool ? 1 : 5);
        connect(milliseconds(0));
        const Share candidate = share_of(supervisor->connection(), "j1", "00ab");
        supervisor->shares_found({candidate});
        const std::vector<PoolAction> found = pass_at(milliseconds(0));
        EXPECT_EQ(of_kind(found, Kind::count_block)[0].block_event, BlockEvent::found);
        EXPECT_EQ(lines(found)[0], "[StratumClient::mining_submit] Block candidate 00ab in job \"j1\"");

        const std::vector<PoolAction> lost =
            end_active(milliseconds(100), milliseconds(0), link("0a0b0c0d", {candidate, share_of(1, "j1")}));
        EXPECT_EQ(lines(lost)[0], "[StratumClient] 2 submitted shares were not answered before the connection ended");
        EXPECT_EQ(lines(lost)[1],
                  "[StratumClient] Block candidate 00ab kept: sent again if the session resumes with its job");
        if (c.other_pool) {
            // The resumed session never came: a new pool's attempt failed.
            pass_at(milliseconds(1100));
            end_active(milliseconds(1200));
        }
        const std::vector<PoolAction> opened = of_kind(pass_at(seconds(5)), Kind::open_link);
        ASSERT_EQ(opened.size(), 1u);
        // The resend needs both facts: active_ready() brings the extranonce1 to compare,
        // active_job() the newest job id.
        supervisor->active_ready(link(c.xnonce1_after));
        supervisor->active_job(c.newest_job);
        const std::vector<PoolAction> after = take();
        const std::vector<std::string> said = lines(after);
        // The whole history is searched, not just the last actions, since the refusal can come at
        // an earlier step than the new job.
        const std::vector<std::string> all_lines = lines(taken);
        EXPECT_NE(std::find(all_lines.begin(), all_lines.end(), c.line), all_lines.end()) << c.line;
        const std::vector<PoolAction> sent = of_kind(after, Kind::send_share);
        if (c.line.find("sent again on") != std::string::npos) {
            ASSERT_EQ(sent.size(), 1u);
            // The again flag keeps the block from being counted as found twice, and the share
            // carries the new connection's number, without which it would be held back as one of
            // an earlier connection.
            EXPECT_TRUE(sent[0].again) << "counted a second time";
            EXPECT_EQ(sent[0].share->connection, supervisor->connection());
            EXPECT_EQ(sent[0].share->block_hash, "00ab");
        } else {
            EXPECT_TRUE(sent.empty());
            const std::vector<PoolAction> counted = of_kind(taken, Kind::count_block);
            EXPECT_EQ(counted.back().block_event, BlockEvent::stale);
        }
    }
}

TEST_F(SupervisorTest, ACandidateUnansweredTwiceIsNotSentAThirdTime) {
    start(1);
    connect(milliseconds(0));
    Share candidate = share_of(supervisor->connection(), "j1", "00ab");
    end_active(milliseconds(100), milliseconds(0), link("0a0b0c0d", {candidate}));
    connect(seconds(2));
    supervisor->active_job("j1");
    ASSERT_EQ(of_kind(take(), Kind::send_share).size(), 1u);
    // The resent share went out under the new connection's number, so the copy that comes back
    // unanswered has it too.
    candidate.connection = supervisor->connection();
    const std::vector<PoolAction> again = end_active(seconds(3), seconds(2), link("0a0b0c0d", {candidate}));
    EXPECT_EQ(lines(again)[1], "[StratumClient] Block candidate 00ab unanswered twice; not sent again");
    EXPECT_EQ(of_kind(again, Kind::count_block).at(0).block_event, BlockEvent::stale);
    connect(seconds(5));
    supervisor->active_job("j1");
    EXPECT_TRUE(of_kind(take(), Kind::send_share).empty());
}

// After a stop: the trial goes, nothing new opens, the waiting shares still
// leave on the connection in use.
TEST_F(SupervisorTest, AStopDrainsTheQueueOnTheConnectionInUseOnly) {
    // A failback period of 0 s makes a trial due as soon as the backup is in use.
    start(2, 1, seconds(0));
    pass_at(milliseconds(0));
    end_active(milliseconds(0));
    connect(seconds(1));
    ASSERT_EQ(of_kind(pass_at(seconds(2)), Kind::open_link).size(), 1u);
    ASSERT_TRUE(supervisor->trying_failback());
    supervisor->shares_found({share_of(supervisor->connection(), "j1")});

    supervisor->stop();
    // Only the trial goes at once; the queued share is left for the next pass, which sends it on
    // the backup's link.
    EXPECT_EQ(kinds(take()), std::vector<Kind>{Kind::drop_trial});
    EXPECT_TRUE(supervisor->has_unsent_shares());
    const std::vector<PoolAction> drained = pass_at(seconds(3));
    EXPECT_EQ(kinds(drained), std::vector<Kind>{Kind::send_share});
    EXPECT_FALSE(supervisor->has_unsent_shares());

    // Even after the link ends and the reconnect wait has passed, nothing is opened, and the
    // deadline gives the loop nothing to wake for.
    end_active(seconds(4), seconds(1));
    EXPECT_TRUE(of_kind(pass_at(seconds(60)), Kind::open_link).empty());
    EXPECT_EQ(supervisor->deadline(), Clock::time_point::max());
}

}  // namespace
