/*
 * Tests a session with no socket, thread or running clock: bytes, shares and times go in, and
 * lines to send and events come out. The fixture passes the events to a report, which prints to
 * string streams and counts in stats, and keeps those meant for the loop until kinds() is called.
 * sent() and kinds() empty what they return, so a check sees what happened since the last call.
 * Request ids start at 0 in a new session, and the replies a test feeds must use the ids in the
 * order the requests went out.
 */
#include "stratum/stratum_session.h"
#include "stratum/session_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "support/stratum_lines.h"

namespace {

using nlohmann::json;
using stratum_v1::SessionEvent;
using stratum_v1::SessionExtensions;
using stratum_v1::SessionReport;
using stratum_v1::SessionSettings;
using stratum_v1::StratumSession;
using Clock = std::chrono::steady_clock;
using Kind = SessionEvent::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Both result and error are pasted in as JSON text, so a string has to bring its own quotes. The
// newline is needed because the session acts on complete lines.
std::string reply(int id, const std::string& result, const std::string& error = "null") {
    return R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + R"(,"error":)" + error + "}\n";
}

// The extranonce2 size of 4 matches the four zero bytes that share_of() puts into a share.
std::string subscribe_result(const std::string& session = "ab12", const std::string& xnonce1 = "0a0b0c0d") {
    return R"([[["mining.notify",")" + session + R"("]],")" + xnonce1 + R"(",4])";
}

// No version mask is set, so the submit built from this share has five parameters. A test that
// wants the sixth sets the mask itself.
Share share_of(const std::string& job_id, uint32_t nonce) {
    Share share;
    share.job_id = job_id;
    share.extranonce2 = {0, 0, 0, 0};
    share.ntime = 0x5ba350df;
    share.nonce = nonce;
    share.version = 0x20000000;
    share.difficulty = 0.5;
    return share;
}

// A session fed by hand: what it sends, what it says and what it counts.
class SessionTest : public testing::Test {
protected:
    // Replaces the session, so request ids begin at 0 again, but the clock, the counts, the
    // captured output and events not yet taken by kinds() carry over. Tests that start several
    // sessions clear what they compare in between.
    void start(SessionExtensions extensions = {}, std::string resume = "", bool skip_configure = false) {
        SessionSettings settings;
        // A letter outside ASCII, a quote and a backslash show that the name is escaped as JSON
        // when it goes out.
        settings.worker_name = "wörker\"\\1";
        settings.worker_password = "hunter2-secret";
        settings.extensions = extensions;
        settings.host = "pool.example";
        settings.port = 3333;
        settings.resume_session_id = std::move(resume);
        settings.skip_configure = skip_configure;
        // This is the limit the handshake tests count against, for the subscribe and the authorize
        // reply. The wait for configure is a shorter one of its own.
        settings.reply_wait = seconds(5);
        session = std::make_unique<StratumSession>(settings, now);
        report_events();
    }

    // The clock moves before the bytes are handed over, so they arrive at the later time.
    // Time-outs are driven by pass(), which calls advance_time().
    void feed(const std::string& text, milliseconds later = milliseconds(0)) {
        now += later;
        session->receive_bytes(text, now);
        report_events();
    }

    void pass(milliseconds time) {
        now += time;
        session->advance_time(now);
        report_events();
    }

    // Lines sent since the last call, without their newlines.
    std::vector<std::string> sent() {
        std::vector<std::string> lines;
        for (std::string& line : session->take_lines()) {
            EXPECT_EQ(line.back(), '\n');
            line.pop_back();
            lines.push_back(std::move(line));
        }
        return lines;
    }

    // Leaves the same batch in events, so a test calls this first and then looks at events[0] and
    // onwards. The next call replaces the batch, even with an empty one.
    std::vector<Kind> kinds() {
        report_events();
        events = std::exchange(loop_events, {});
        std::vector<Kind> result;
        for (const SessionEvent& event : events)
            result.push_back(event.kind);
        return result;
    }

    void submit(const Share& share, Clock::time_point when) {
        session->submit(share, when);
        report_events();
    }

    // As a link does: every event to the report, the loop's kept for kinds().
    void report_events() {
        for (SessionEvent& event : session->take_events()) {
            // The report has to see the event before the move below empties it.
            report.write(event);
            if (event.for_the_loop())
                loop_events.push_back(std::move(event));
        }
    }

    // The replies fit ids 0 and 1, so the extensions given must not add requests ahead of
    // authorize. Afterwards the next request has id 2, and the lines, events and output of the
    // handshake are gone.
    void handshake(SessionExtensions extensions = {}) {
        start(extensions);
        feed(reply(0, subscribe_result()));
        feed(reply(1, "true"));
        sent();
        kinds();
        clear_output();
    }

    void clear_output() {
        out.str("");
        err.str("");
    }

    // The order of these members matters: the console writes to out and err, and the report uses
    // the console and stats, so they must be constructed before their users.
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, false, false};
    MinerStats stats{"generic", 1};
    // Starts at the clock's epoch and moves only when a test says so, which makes the deadlines
    // exact.
    Clock::time_point now{};
    SessionReport report{console, stats};
    std::unique_ptr<StratumSession> session;
    // The batch that the last kinds() call took, for checks on single events.
    std::vector<SessionEvent> events;
    // Events for the loop that kinds() has not taken yet.
    std::vector<SessionEvent> loop_events;
};

TEST_F(SessionTest, SubscribeAndAuthorizeSendExactRequestsAndKeepThePasswordOutOfLogs) {
    start();
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"id":0,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})"});
    feed(reply(0, R"([[["mining.set_difficulty","s1"],["mining.notify","s2"]],"0a0b0c0d",4])"));
    // The line for the pool carries the password itself; the copy in the log, checked below, has
    // asterisks in its place. Authorize goes out only once the subscription has been answered.
    EXPECT_EQ(sent(), std::vector<std::string>{"{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"wörker\\\"\\\\1\","
                                               "\"hunter2-secret\"]}"});
    EXPECT_NE(out.str().find("[StratumClient::mining_subscribe] Subscribed to channels \"mining.set_difficulty\" "
                             "\"mining.notify\" \n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("[StratumClient::transmit] Sending: {\"id\":1,\"method\":\"mining.authorize\","
                             "\"params\":[\"wörker\\\"\\\\1\",\"********\"]}\n\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(session->xnonce1(), "0a0b0c0d");
    EXPECT_EQ(session->xnonce2_size(), 4u);
    EXPECT_TRUE(kinds().empty());

    // A refusal does not stop the work: the session still becomes ready, authorized() stays false
    // and the refusal is reported to standard error.
    feed(reply(1, "false", R"([24,"unauthorized worker",null])"));
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::ready});
    EXPECT_FALSE(session->authorized());
    EXPECT_NE(err.str().find("Authorization refused or unanswered"), std::string::npos);
    EXPECT_EQ((out.str() + err.str()).find("hunter2"), std::string::npos);
}

// The orders the two pool servers use: difficulty and job before the
// authorize reply (and even before the subscribe reply), or after it.
TEST_F(SessionTest, NotificationsBeforeOrAfterTheRepliesEndInTheSameWork) {
    const std::string difficulty = R"({"id":null,"method":"mining.set_difficulty","params":[0.5]})" "\n";
    const struct {
        const char* name;
        std::vector<std::string> pool_lines;
    } orders[] = {
        {"notifications after authorize",
         {reply(0, subscribe_result()), reply(1, "true"), difficulty, notify_line("j1", true)}},
        {"difficulty after subscribe, job inside authorize",
         {reply(0, subscribe_result()), difficulty, notify_line("j1", true), reply(1, "true")}},
        {"everything before the subscribe reply",
         {difficulty, notify_line("j1", false), reply(0, subscribe_result()), reply(1, "true")}},
    };
    // When the job comes before the subscribe reply, its extranonce1 is not known yet, so the job
    // has to be held and built later. The prefix 0a0b0c0d/ of its identity shows that the
    // subscribed value was used. In the other early order the job waits for the authorize reply.
    for (const auto& order : orders) {
        start();
        for (const std::string& line : order.pool_lines)
            feed(line);
        EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::ready, Kind::difficulty, Kind::job})) << order.name;
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].difficulty, 0.5);
        ASSERT_TRUE(events[2].job);
        EXPECT_EQ(events[2].job->get_job_id(), "j1");
        EXPECT_EQ(events[2].job->identity().substr(0, 9), "0a0b0c0d/") << order.name;
        EXPECT_EQ(session->held_messages(), 0u);
    }
}

TEST_F(SessionTest, ExtensionsComeInOrderAndOnlyConfigureIsAwaited) {
    start({0.001, true, true});
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"id":0,"method":"mining.configure","params":[["version-rolling"],)"
                                               R"({"version-rolling.mask":"1fffe000","version-rolling.min-bit-count":2}]})"});
    // Feeding one byte at a time checks that a line is put together across reads and handled once,
    // when its newline arrives.
    for (char c : reply(0, R"({"version-rolling":true,"version-rolling.mask":"ffffffff"})"))
        feed(std::string(1, c));
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::version_mask});
    EXPECT_EQ(events[0].version_mask, 0x1fffe000u);
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"id":1,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})"});
    feed(reply(1, subscribe_result()));
    // Once subscribed, the session sends these three together, without waiting for an answer to
    // the first two.
    EXPECT_EQ(sent(), (std::vector<std::string>{R"({"id":2,"method":"mining.suggest_difficulty","params":[0.001]})",
                                                R"({"id":3,"method":"mining.extranonce.subscribe","params":[]})",
                                                "{\"id\":4,\"method\":\"mining.authorize\",\"params\":[\"wörker\\\"\\\\1\","
                                                "\"hunter2-secret\"]}"}));
    // Request 2 is never answered and request 3 is refused, yet the session gets ready on the
    // answer to 4. The refusal costs one line of output.
    feed(reply(3, "null", R"([20,"Not supported.",null])") + reply(4, "true"));
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::ready});
    EXPECT_EQ(session->session_id(), "ab12");
    EXPECT_NE(out.str().find("Version rolling granted with mask 1fffe000"), std::string::npos);
    EXPECT_EQ(err.str(), "[StratumClient::recv_once] The pool refused mining.extranonce.subscribe: "
                         "[20,\"Not supported.\",null]\n");
}

TEST_F(SessionTest, RefusedUnreadableOrLateConfigureMeansNoRolling) {
    // The silent case must stay last: the check after the loop sends a late answer to the session
    // that this case leaves behind. In the case before it, 0000001f shares no bit with the
    // requested 1fffe000, so it grants nothing.
    const std::string answers[] = {
        reply(0, "null", R"([20,"unknown method",null])"),
        reply(0, R"({"version-rolling":false})"),
        reply(0, R"({"version-rolling":true,"version-rolling.mask":"zz"})"),
        reply(0, R"({"version-rolling":true,"version-rolling.mask":"0000001f"})"),
        "",  // never answered: given up after three seconds
    };
    for (const std::string& answer : answers) {
        clear_output();
        start({std::nullopt, true, false});
        sent();
        if (answer.empty()) {
            // The limit is met exactly: at 2999 ms the session still waits, and one more
            // millisecond moves it on to subscribe. The reply wait of 5 s does not apply here.
            pass(milliseconds(2999));
            EXPECT_TRUE(session->awaiting_configure());
            pass(milliseconds(1));
        } else {
            feed(answer);
        }
        EXPECT_EQ(sent(), std::vector<std::string>{R"({"id":1,"method":"mining.subscribe","params":["Palvoren/1.0.0"]})"})
            << answer;
        EXPECT_NE(err.str().find("[StratumClient::mining_configure] No version rolling: "), std::string::npos)
            << err.str();
        EXPECT_TRUE(kinds().empty());
    }
    // A late answer to the configure given up on is taken quietly.
    feed(reply(0, R"({"version-rolling":true,"version-rolling.mask":"1fffe000"})"));
    EXPECT_EQ(err.str().find("No request is waiting"), std::string::npos) << err.str();
}

TEST_F(SessionTest, RepliesThatNeverComeEndOrPassTheHandshake) {
    start();
    // A missing subscription is fatal because no work can be built without an extranonce1. The
    // session ends at exactly 5000 ms, not at 4999.
    pass(milliseconds(4999));
    EXPECT_FALSE(session->ended());
    pass(milliseconds(1));
    EXPECT_TRUE(session->ended());
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::ended});
    EXPECT_NE(err.str().find("[StratumClient::mining_subscribe] No response to the subscription"), std::string::npos);

    // An unanswered authorize is reported, and the pool's work is used anyway.
    start();
    feed(reply(0, subscribe_result()) + notify_line("j1", true));
    // The authorize request went out at now, when the subscribe reply came in, so its five seconds
    // run from here and not from the start of the session.
    EXPECT_EQ(session->deadline(), now + seconds(5));
    pass(seconds(5));
    // The job was held through the wait, so it comes after ready. The message ends in null because
    // there is no reply to quote.
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::ready, Kind::job}));
    EXPECT_NE(err.str().find("Authorization refused or unanswered: null"), std::string::npos);
}

TEST_F(SessionTest, UnusableSubscriptionsEndTheSession) {
    // The entries cover an error reply, a missing size, an odd or non-hex extranonce1, one that is
    // a number, and sizes that are negative, fractional, text or too large (2^40). The last line
    // is about 10000 bytes, below the line limit of 15999, so it is the extranonce1 that gets
    // refused and not the line.
    const std::string results[] = {
        R"({"id":0,"result":null,"error":[20,"no",null]})",
        R"({"id":0,"result":[[],"0a0b"]})",
        R"({"id":0,"result":[[],"0a0",4]})",
        R"({"id":0,"result":[[],"zz",4]})",
        R"({"id":0,"result":[[],12,4]})",
        R"({"id":0,"result":[[],"0a0b",-1]})",
        R"({"id":0,"result":[[],"0a0b",1.5]})",
        R"({"id":0,"result":[[],"0a0b","4"]})",
        R"({"id":0,"result":[[],"0a0b",1099511627776]})",
        R"({"id":0,"result":[[],")" + std::string(10000, 'a') + R"(",4]})",
    };
    for (const std::string& result : results) {
        clear_output();
        start();
        sent();
        feed(result + "\n");
        EXPECT_EQ(kinds(), std::vector<Kind>{Kind::ended}) << result;
        EXPECT_TRUE(sent().empty()) << "no authorize after " << result;
        EXPECT_NE(err.str().find("[StratumClient::mining_subscribe] Unusable subscription"), std::string::npos)
            << err.str();
    }
}

TEST_F(SessionTest, ResumesTheSessionItIsGiven) {
    start({}, "5e55");
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"id":0,"method":"mining.subscribe","params":["Palvoren/1.0.0","5e55"]})"});
    // The pool names the session that was asked for, and that is what makes it count as resumed.
    // With another id in the reply it would be a new session.
    feed(reply(0, subscribe_result("5e55")));
    EXPECT_NE(out.str().find("Session 5e55 resumed with the same extranonce1"), std::string::npos) << out.str();
    // Version rolling is wanted, but skip_configure is set as well, so no configure request is
    // sent and subscribe takes id 0.
    start({std::nullopt, true, false}, "5e55", true);
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"id":0,"method":"mining.subscribe","params":["Palvoren/1.0.0","5e55"]})"})
        << "a pool that hung up on configure is not asked again";
}

TEST_F(SessionTest, LinesFramingAndUnknownResponses) {
    handshake();
    // One message in two pieces, ended by a carriage return and a newline. It is reported as a
    // single message with its keys sorted, so id comes first.
    feed("{\"method\":");
    feed("\"client.unknown\",\"id\":null}\r\n");
    EXPECT_NE(err.str().find("Unexpected message from server: {\"id\":null,\"method\":\"client.unknown\"}"),
              std::string::npos)
        << err.str();
    // Id 5 could be one of the session's own, but nothing waits for it. The others can never be,
    // being text, too large, negative or fractional, and the message says so. In both cases the
    // response is logged and then dropped, and the session goes on.
    const struct {
        std::string sent;
        std::string expected_err;
    } cases[] = {
        {R"({"id":5,"result":true})", "No request is waiting for response 5; dropped"},
        {R"({"id":"5","result":true})", "Response id \"5\" is not one of ours; dropped"},
        {R"({"id":1099511627776,"result":true})", "Response id 1099511627776 is not one of ours; dropped"},
        {R"({"id":-1,"result":true})", "Response id -1 is not one of ours; dropped"},
        {R"({"id":1.5,"result":true})", "Response id 1.5 is not one of ours; dropped"},
    };
    for (const auto& c : cases) {
        clear_output();
        feed(c.sent + "\n");
        EXPECT_NE(out.str().find("Received server->client response"), std::string::npos) << c.sent;
        EXPECT_NE(err.str().find(c.expected_err), std::string::npos) << err.str();
    }
    // A pool's bytes must not reach the terminal raw, even in error reports.
    clear_output();
    // The length is given because the text holds a zero byte, which would end the string early.
    // The 21 bytes run from the opening brace to the newline.
    feed(std::string("{\"method\":\"a\x1b[2J\xff\x00\"}\n", 21));
    EXPECT_NE(err.str().find("\t{\"method\":\"a\\x1b[2J\\xff\\x00\"}\n"), std::string::npos) << err.str();
    // Goes through the whole output, not just the expected line: apart from newlines and tabs,
    // only printable ASCII may appear. Bytes from 0x80 up fail the test whether char is signed or
    // not.
    for (char c : err.str())
        EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) << int(c);

    clear_output();
    // With its quotes this is a valid JSON string of exactly 15999 bytes, the longest line that is
    // still read. Cut short it would raise a JSON exception, which is checked below.
    std::string longest(15999, 'x');
    longest.front() = longest.back() = '"';
    // The line of 20000 bytes is skipped up to its newline without being parsed, and reading goes
    // on with the job behind it.
    feed(longest + "\n" + std::string(20000, 'y') + "\n" + notify_line("after", true));
    EXPECT_NE(err.str().find("Receive buffer full: skipping a line longer than 15999 bytes"), std::string::npos);
    EXPECT_EQ(err.str().find("JSON exception"), std::string::npos) << err.str();
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::job});
}

// What the pool sends while the handshake waits is held, but only so much.
TEST_F(SessionTest, LinesHeldDuringTheHandshakeAreBounded) {
    start();
    for (int i = 0; i < 300; ++i)
        feed(notify_line(std::string("j").append(std::to_string(i)), false));
    EXPECT_EQ(session->held_messages(), StratumSession::max_held_messages);
    // Forty-four lines are dropped, but the warning is printed once, so a flood from the pool does
    // not become a flood in the log.
    EXPECT_EQ(occurrences(err.str(), "dropping the oldest"), 1u) << err.str();
    feed(reply(0, subscribe_result()) + reply(1, "true"));
    kinds();
    ASSERT_EQ(events.size(), 1u + StratumSession::max_held_messages);
    // Jobs j0 to j43 were dropped, which leaves the newest 256 in their order. events[0] is ready,
    // so the jobs start at index 1.
    EXPECT_EQ(events[1].job->get_job_id(), "j44");
    EXPECT_EQ(events.back().job->get_job_id(), "j299");
}

TEST_F(SessionTest, SubmitsCarryIncreasingIdsAndVerdictsAreCounted) {
    handshake();
    feed(notify_line("j7", true));
    const uint32_t nonces[] = {0x0, 0x1, 0x12345678};
    const char* nonce_texts[] = {"00000000", "00000001", "12345678"};
    for (uint32_t nonce : nonces)
        submit(share_of("j7", nonce), now);
    Share rolled = share_of("j7", 0xabcd);
    // The rolled bits are 0x20002000 & 0x1fffe000, which is 0x00002000; they go out as the sixth
    // parameter, "00002000".
    rolled.version = 0x20002000;
    rolled.version_mask = 0x1fffe000;
    submit(rolled, now);
    const std::vector<std::string> lines = sent();
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i], "{\"id\":" + std::to_string(2 + i) +
                                ",\"method\":\"mining.submit\",\"params\":[\"wörker\\\"\\\\1\",\"j7\","
                                "\"00000000\",\"5ba350df\",\"" + nonce_texts[i] + "\"]}");
    EXPECT_EQ(lines[3], "{\"id\":5,\"method\":\"mining.submit\",\"params\":[\"wörker\\\"\\\\1\",\"j7\","
                        "\"00000000\",\"5ba350df\",\"0000abcd\",\"00002000\"]}");
    // The handshake used ids 0 and 1, so the four submits are 2 to 5. Answers to 2 and 3 leave two
    // pending.
    feed(reply(2, "true") + reply(3, "null", R"([23,"low difficulty share",null])"));
    const MinerStatsSnapshot counted = stats.snapshot();
    EXPECT_EQ(counted.shares_sent, 4u);
    EXPECT_EQ(counted.shares_accepted, 1u);
    EXPECT_EQ(counted.shares_rejected, 1u);
    EXPECT_EQ(session->pending_submits(), 2u);
    EXPECT_NE(out.str().find("Share accepted (request 2)"), std::string::npos);
    EXPECT_NE(err.str().find("Share rejected (request 3): [23,\"low difficulty share\",null]"), std::string::npos);
}

TEST_F(SessionTest, QuietSessionPrintsOneLinePerVerdictAndNoProtocol) {
    std::ostringstream quiet_out, quiet_err;
    // Needs streams and a console of its own, as the fixture's console is not a quiet one.
    const Console quiet(quiet_out, quiet_err, true, false);
    SessionSettings settings;
    settings.host = "pool.example";
    StratumSession quiet_session(settings, now);
    quiet_session.receive_bytes(reply(0, subscribe_result()) + reply(1, "true") + notify_line("j7", true), now);
    quiet_session.submit(share_of("j7", 0), now);
    quiet_session.submit(share_of("j7", 1), now);
    quiet_session.receive_bytes(reply(2, "true") + reply(3, "null", R"([23,"low difficulty share",null])"), now);
    const SessionReport quiet_report(quiet, stats);
    for (const SessionEvent& event : quiet_session.take_events())
        quiet_report.write(event);
    // Both shares were submitted before the first verdict, yet it reads 1/1, so the second number
    // counts verdicts and not shares sent. Of the pool's error only the reason text is shown.
    EXPECT_EQ(quiet_out.str(), "[share] accepted 1/1, difficulty 0.5, job j7\n"
                               "[share] rejected 1/2, difficulty 0.5, job j7: low difficulty share\n");
    EXPECT_EQ(quiet_err.str(), "");
}

// A submit the pool never answers is given up after a minute, once.
TEST_F(SessionTest, UnansweredSubmitsExpireAndAreCountedOnce) {
    handshake();
    feed(notify_line("j7", true));
    submit(share_of("j7", 1), now);
    pass(seconds(30));
    submit(share_of("j7", 2), now);
    // Submits expire one by one, 60 s after each was sent. The first went out at 0 s and the
    // second at 30 s, so the next deadline is at 60 s and the one after it at 90 s.
    EXPECT_EQ(session->deadline(), now + seconds(30));
    pass(seconds(30));
    EXPECT_EQ(session->pending_submits(), 1u);
    EXPECT_EQ(stats.snapshot().shares_unanswered, 1u);
    EXPECT_NE(err.str().find("No answer to 1 submitted shares in 60 s; given up"), std::string::npos) << err.str();
    pass(seconds(30));
    EXPECT_EQ(session->pending_submits(), 0u);
    EXPECT_EQ(stats.snapshot().shares_unanswered, 2u);
    // The answer that comes after all is not a verdict any more.
    clear_output();
    // Giving up removed request 2 from the waiting ones, so the late answer is treated like an
    // unknown id. Counting it would enter the same share twice, as unanswered and as accepted.
    feed(reply(2, "true"));
    EXPECT_EQ(stats.snapshot().shares_accepted, 0u);
    EXPECT_NE(err.str().find("No request is waiting for response 2"), std::string::npos);
}

// A share whose job a new block retired is stale: not sent when that is
// known in time, and not counted as the miner's fault when it crossed the
// clean job on the wire.
TEST_F(SessionTest, SharesOfAJobANewBlockReplacedAreStale) {
    handshake();
    // Job b is not a clean one, so shares of a are still sent after it. Job c is clean and retires
    // both, which is why the later share of a stays here and takes no request id.
    feed(notify_line("a", true) + notify_line("b", false));
    submit(share_of("a", 1), now);
    submit(share_of("b", 2), now);
    feed(notify_line("c", true), milliseconds(100));
    submit(share_of("a", 3), now);
    submit(share_of("c", 4), now);
    EXPECT_EQ(sent().size(), 3u) << "the share of a replaced job stays here";
    EXPECT_EQ(stats.snapshot().shares_stale, 1u);

    const struct {
        int id;
        std::string error;
        milliseconds later;
        bool stale;
    } verdicts[] = {
        {2, R"([21,"Stale",null])", milliseconds(500), true},
        {3, R"([21,"Job not found",""])", milliseconds(0), true},
    };
    // Both answers come half a second after the clean job, and their shares were sent before it,
    // so they count as stale. With the share held back earlier that makes three.
    for (const auto& verdict : verdicts)
        feed(reply(verdict.id, "null", verdict.error), verdict.later);
    MinerStatsSnapshot counted = stats.snapshot();
    EXPECT_EQ(counted.shares_stale, 3u);
    EXPECT_EQ(counted.shares_rejected, 0u);
    EXPECT_NE(out.str().find("Share stale (request 2)"), std::string::npos) << out.str();

    // Other reasons, or a job replaced long ago, are rejections.
    feed(reply(4, "null", R"([23,"Above target",null])"));
    feed(notify_line("d", true), seconds(11));
    submit(share_of("d", 5), now);
    feed(notify_line("e", true), seconds(11));
    // Job d was replaced 11 s before this answer, against half a second above, so the same code 21
    // now counts as a rejection. Request 4 was rejected for its own reason, while its job was
    // still current.
    feed(reply(5, "null", R"([21,"Stale",null])"), seconds(11));
    counted = stats.snapshot();
    EXPECT_EQ(counted.shares_rejected, 2u);
    EXPECT_EQ(counted.shares_stale, 3u);
}

TEST_F(SessionTest, NotificationsAndDifficulties) {
    handshake();
    feed(notify_line("a", false) + notify_line("b", false));
    EXPECT_NE(out.str().find("Received mining.notify (0 work already in queue)"), std::string::npos);
    EXPECT_NE(out.str().find("Received mining.notify (1 work already in queue)"), std::string::npos);
    EXPECT_EQ(out.str().find("Sending signal to restart miner"), std::string::npos);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::job, Kind::job}));
    feed(notify_line("c", true));
    // The restart line is the work's, printed once as the job is published.
    EXPECT_EQ(out.str().find("Sending signal to restart miner"), std::string::npos);

    clear_output();
    // Takes job c out of the way, so the next batch holds nothing but the difficulties.
    kinds();
    // An unreadable job is reported straight to standard error.
    testing::internal::CaptureStderr();
    feed(R"({"method":"mining.set_difficulty","params":[1]})" "\n"
         R"({"method":"mining.set_difficulty","params":[0.5]})" "\n"
         R"({"method":"mining.set_difficulty","params":["8"]})" "\n"
         R"({"method":"mining.set_difficulty","params":[-2]})" "\n"
         R"({"method":"mining.set_difficulty","params":[0]})" "\n"
         R"({"method":"mining.set_difficulty","params":[1e-300]})" "\n"
         R"({"method":"mining.set_difficulty","params":[2.3e-10]})" "\n"
         R"({"method":"mining.set_difficulty"})" "\n"
         R"({"method":"client.unknown","params":[]})" "\n"
         R"({"method":"mining.notify","params":[1,2]})" "\n");
    const std::string direct = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::difficulty, Kind::difficulty}));
    EXPECT_EQ(events[1].difficulty, 0.5);
    EXPECT_NE(out.str().find("updated to 0.5\n"), std::string::npos);
    const std::string errors = err.str();
    // Six unusable difficulties and the unknown method make seven lines; the bad job is reported
    // elsewhere. The two below the floor are 1e-300 and 2.3e-10, the latter just under 2^-32,
    // about 2.33e-10.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 7) << errors;
    EXPECT_EQ(occurrences(errors, "Ignoring mining.set_difficulty below 2^-32"), 2u) << errors;
    EXPECT_NE(direct.find("Unexpected input JSON!"), std::string::npos) << direct;
}

TEST_F(SessionTest, RequestsFromThePoolAreAnswered) {
    handshake();
    // The pool's id is returned as it came, number or text. Refusals are answered too, with code
    // 20 and a reason, and none of these requests ends the session. The port "99999" is bad
    // because it is above 65535.
    const struct {
        std::string request;
        std::string reply;
        std::string out;
        std::string err;
    } cases[] = {
        {R"({"id":7,"method":"client.get_version","params":[]})", R"({"error":null,"id":7,"result":"Palvoren/1.0.0"})",
         "", ""},
        {R"({"id":"p","method":"mining.ping"})", R"({"error":null,"id":"p","result":"pong"})", "", ""},
        {R"({"id":8,"method":"client.show_message","params":["hi\u001b[2J\nthere"]})",
         R"({"error":null,"id":8,"result":true})",
         "[StratumClient::spin_forever] Message from pool: \"hi\\x1b[2J\\x0athere\"\n", ""},
        {R"({"id":9,"method":"client.exec","params":["rm -rf /"]})",
         R"({"error":[20,"unsupported method",null],"id":9,"result":null})", "", "Unsupported request from pool: "},
        {R"({"id":10,"method":"client.reconnect","params":[")" + std::string(10000, 'h') + R"(",3333,0]})",
         R"({"error":[20,"reconnect to another host refused",null],"id":10,"result":null})", "",
         "Refused client.reconnect to another host: \"hhhh"},
        {R"({"id":11,"method":"client.reconnect","params":["pool.example","99999",0]})",
         R"({"error":[20,"bad port",null],"id":11,"result":null})", "", "Refused client.reconnect to port \"99999\""},
    };
    for (const auto& c : cases) {
        clear_output();
        feed(c.request + "\n");
        EXPECT_EQ(sent(), std::vector<std::string>{c.reply}) << c.request;
        // An empty expected text is found at position 0, so an empty column here leaves that
        // stream unchecked.
        EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
        EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
        // The refused host has 10000 letters, so this holds only if the report cuts it short.
        EXPECT_LT(err.str().size(), 400u);
        EXPECT_TRUE(session->ready());
    }
}

TEST_F(SessionTest, ReconnectRequestsToTheSameHostEndTheSessionWithThePortAndWait) {
    // Without parameters the port stays 3333 and the wait is 0. A port may come as text or as a
    // number, an empty host means the present one, and a wait of 7200 s is cut to 30.
    const struct {
        std::string params;
        uint16_t port;
        seconds delay;
    } cases[] = {
        {"[]", 3333, seconds(0)},
        {R"(["pool.example","4444",5])", 4444, seconds(5)},
        {R"(["",4445,7200])", 4445, seconds(30)},
    };
    for (const auto& c : cases) {
        // A reconnect ends the session, so the next case needs a new one.
        handshake();
        feed(R"({"id":11,"method":"client.reconnect","params":)" + c.params + "}\n");
        // The request is still answered before the session ends, so the line has to be taken and
        // sent although ended() is already true.
        EXPECT_EQ(sent(), std::vector<std::string>{R"({"error":null,"id":11,"result":true})"});
        EXPECT_EQ(kinds(), std::vector<Kind>{Kind::reconnect}) << c.params;
        EXPECT_EQ(events[0].port, c.port);
        EXPECT_EQ(events[0].delay, c.delay);
        EXPECT_TRUE(session->ended());
        EXPECT_NE(err.str().find("Pool asked to reconnect to pool.example:" + std::to_string(c.port)),
                  std::string::npos);
        // Nothing after the request is handled on this connection.
        feed(notify_line("late", true));
        EXPECT_TRUE(kinds().empty());
    }
    // As an administrator's tool sends it: a notification, answered by nothing.
    handshake();
    feed(R"({"id":null,"method":"client.reconnect","params":[]})" "\n");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::reconnect});
}

TEST_F(SessionTest, NewExtranonceAndVersionMaskApplyToWhatFollows) {
    start({std::nullopt, true, true});
    // The ids are configure 0, subscribe 1, extranonce.subscribe 2 and authorize 3. Request 2 is
    // left unanswered, which does not hold up the handshake.
    feed(reply(0, R"({"version-rolling":true,"version-rolling.mask":"1fffe000"})") + reply(1, subscribe_result()) +
         reply(3, "true"));
    kinds();
    feed(R"({"id":null,"method":"mining.set_extranonce","params":["f00d",2]})" "\n" + notify_line("x", true));
    EXPECT_NE(out.str().find("Received mining.set_extranonce: extranonce1 f00d, extranonce2 size 2"), std::string::npos);
    ASSERT_EQ(kinds(), std::vector<Kind>{Kind::job});
    EXPECT_EQ(events[0].job->identity().substr(0, 5), "f00d/");
    EXPECT_EQ(events[0].job->xnonce2(), std::vector<uint8_t>(2, 0));
    // The coinbase is the job's first part aa bb, extranonce1 f0 0d, two zero bytes for
    // extranonce2 and the job's second part cc dd. A wrong extranonce2 size would change its
    // length.
    EXPECT_EQ(events[0].job->coinbase(), (std::vector<uint8_t>{0xaa, 0xbb, 0xf0, 0x0d, 0, 0, 0xcc, 0xdd}));
    for (const std::string message : {R"({"method":"mining.set_extranonce","params":["f0f",2]})",
                                      R"({"method":"mining.set_extranonce","params":["f00d"]})",
                                      R"({"method":"mining.set_extranonce","params":["f00d",-1]})",
                                      R"({"method":"mining.set_extranonce","params":["f00d",1000]})"}) {
        feed(message + "\n");
        EXPECT_NE(err.str().find("Refused mining.set_extranonce: "), std::string::npos) << message;
        // A refused message changes neither value, so the pair from the last good one stays in use
        // together.
        EXPECT_EQ(session->xnonce1(), "f00d");
        EXPECT_EQ(session->xnonce2_size(), 2u);
    }
    feed(R"({"method":"mining.set_version_mask","params":["ffffff00"]})" "\n"
         R"({"method":"mining.set_version_mask","params":[7]})" "\n"
         R"({"method":"mining.set_version_mask","params":["00e000"]})" "\n");
    EXPECT_NE(out.str().find("Received mining.set_version_mask updated to 1fffe000"), std::string::npos);
    EXPECT_NE(err.str().find("Ignoring mining.set_version_mask without a hex mask"), std::string::npos);
    // Three messages give two events, as the number 7 is no hex mask. ffffff00 is cut to 1fffe000,
    // and 00e000 lies wholly inside it.
    ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::version_mask, Kind::version_mask}));
    EXPECT_EQ(events[1].version_mask, 0x0000e000u);
}

// The session itself prints and counts nothing: a verdict, a share crossed
// by a new block and refused input are events with what the report needs.
TEST_F(SessionTest, VerdictsAndRefusalsAreEventsNotOutput) {
    // A session apart from the fixture's: its events are taken directly and never reach a report,
    // so whatever showed up in the output or the counts would come from the session itself.
    SessionSettings settings;
    settings.host = "pool.example";
    StratumSession pure(settings, now);
    pure.receive_bytes(reply(0, subscribe_result()) + reply(1, "true") + notify_line("old", true), now);
    pure.submit(share_of("old", 1), now);
    // The clean job comes ahead of the verdict in the same bytes, so the share of old is already
    // retired when its refusal is read. A result of false is a refusal just as null with an error
    // is.
    pure.receive_bytes(notify_line("new", true) + reply(2, "false", R"([21,"Stale share",null])") +
                           R"({"id":null,"method":"mining.notify","params":[]})" "\n",
                       now + seconds(1));
    pure.submit(share_of("old", 2), now + seconds(1));
    std::vector<SessionEvent> said = pure.take_events();
    // Returns an iterator into said, which is why the tests below compare it with end() before
    // they use it.
    const auto first_of = [&](SessionEvent::Kind kind) {
        return std::find_if(said.begin(), said.end(), [kind](const SessionEvent& e) { return e.kind == kind; });
    };
    const auto stale = first_of(Kind::stale_verdict);
    ASSERT_NE(stale, said.end());
    EXPECT_EQ(stale->request_id, 2);
    EXPECT_EQ(stale->share->nonce, 1u);
    EXPECT_EQ(stale->text, R"([21,"Stale share",null])");
    const auto refused = first_of(Kind::refused_input);
    ASSERT_NE(refused, said.end());
    EXPECT_EQ(refused->text, "unusable mining.notify");
    const auto not_sent = first_of(Kind::share_not_sent_stale);
    ASSERT_NE(not_sent, said.end());
    EXPECT_EQ(not_sent->share->nonce, 2u);
    // A stale refusal replaces the plain verdict and does not come in addition to it; with both,
    // the report would have one share to count twice.
    EXPECT_EQ(first_of(Kind::verdict), said.end());
    EXPECT_EQ(out.str() + err.str(), "");
    EXPECT_EQ(stats.snapshot().shares_stale, 0u) << "counted by the session, not the report";
}

}  // namespace
