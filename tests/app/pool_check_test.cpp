/*
 * Runs PoolCheck against simulated pools in fake time and checks its findings as JSON, as text and
 * as an exit status. run_check stands in for the network driver: it asks the check for its next
 * action, answers with an observation shaped by FakePool, or moves the clock to the deadline.
 * pool_check_json turns the finished check into a report, and pool_check_text renders that report.
 * No real clock or socket is involved, so a 60 s check runs at once and its times can be
 * predicted. Two tests feed observations by hand instead.
 */
#include "app/pool_check.h"
#include "app/pool_check_report.h"

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Plays the test pool's configurations against the check in fake time, as
// the driver will: answer each action the way that pool would, or let its
// deadline pass where that pool stays silent.
struct FakePool {
    bool answers = true;  // false: connects, then never says a word
    // A pool can answer mining.configure without granting version rolling, or refuse the method
    // itself; the report words these differently.
    enum class Configure { granted, without_rolling, refused } configure = Configure::granted;
    bool honours_suggestion = true;
    double start_difficulty = 0.001;
    enum class Extranonce { yes, silent, error } extranonce = Extranonce::yes;
    bool resumes = true;
    bool accepts_duplicates = false, checks_ntime = true, checks_mask = true, checks_worker = true;
    bool refuses_worker = false;
    bool closes_after_authorize = false;
    // Time from sending a share or probe to its verdict; it also becomes the round-trip time in
    // the report.
    CheckClock::duration verdict_delay = 50ms;
    CheckClock::duration share_every = 5s;
    CheckClock::duration job_every = 30s;
    // A job is clean when its number modulo this is 1, so jobs 1, 3, 5 are clean by default. Must
    // be at least 2, as nothing modulo 1 gives 1.
    int clean_every = 2;  // every second job starts a new block
};

ObsVerdict probe_verdict(const FakePool& pool, Probe probe) {
    // Starts as a refusal with no code; the last field is the message as sent, which the strict
    // report repeats.
    ObsVerdict v{probe, false, 0, "", pool.verdict_delay, std::string("[\"w\",\"") + probe_name(probe) + "\"]"};
    switch (probe) {
    case Probe::good_share: v.accepted = true; break;
    case Probe::duplicate: v.accepted = pool.accepts_duplicates; v.code = 22; v.message = "duplicate share"; break;
    case Probe::nonce_plus_one: v.code = 23; v.message = "low difficulty share"; break;
    case Probe::unknown_job: v.code = 21; v.message = "job not found"; break;
    case Probe::ntime_ahead: v.accepted = !pool.checks_ntime; v.code = 20; v.message = "ntime out of range"; break;
    case Probe::version_outside_mask:
        v.accepted = !pool.checks_mask; v.code = 20; v.message = "invalid version mask"; break;
    case Probe::other_worker: v.accepted = !pool.checks_worker; v.code = 24; v.message = "unauthorized worker"; break;
    }
    // The cases above fill in the refusal code and text even where the pool accepts, so an
    // acceptance has to clear them.
    if (v.accepted)
        v.code = 0, v.message.clear();
    return v;
}

// The genesis block's payout hash as P2PKH: 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa.
std::vector<uint8_t> payout_script() {
    return decode_bitcoin_address("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa").output_script;
}

// The clock's epoch, a fixed start that makes each run repeatable.
const CheckClock::time_point t0{};

// The defaults fix the expected figures: difficulty 1 takes about 2^32 hashes, so 0.01 at 10 MH/s
// is a share every 4.3 s.
PoolCheckSettings settings(bool strict = false, std::chrono::seconds seconds = 60s) {
    return {.check_seconds = seconds, .strict = strict, .hashrate = 10e6, .suggested_difficulty = 0.01};
}

// Runs the whole check against pool; stop_at, if given, is a Ctrl-C at that time.
PoolCheck run_check(const FakePool& pool, PoolCheckSettings s,
                    std::optional<CheckClock::time_point> stop_at = std::nullopt) {
    PoolCheck check(s, t0);
    CheckClock::time_point now = t0;
    CheckClock::time_point next_share = t0, next_job = t0;
    int jobs = 0;
    // Captures now by reference, so each observation carries the time at the moment it is fed.
    auto feed = [&](const CheckObservation& o) { check.observe(o, now); };
    auto wait_out = [&] {
        // A silent pool costs the whole wait, so time jumps straight to the deadline; max keeps it
        // from running backwards if the deadline has passed.
        now = std::max(now, check.deadline());
        check.tick(now);
    };
    auto send_job = [&] {
        ++jobs;
        // One output pays an address and the other carries no money and has no address, so the
        // report must show both forms.
        feed(ObsJob{std::to_string(jobs), jobs % pool.clean_every == 1, 4, 1e14,
                    {{312500000, payout_script()}, {0, {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}}}});
        // Jobs start right after authorization. At 30 s apart a 60 s check sees two, the third
        // falling just past its end; at 10 s apart it sees six, three of them clean.
        next_job = now + pool.job_every;
    };
    // The bound turns a check that never finishes into a failed expectation at the end instead of
    // a hang.
    for (int guard = 0; !check.done() && guard < 100000; ++guard) {
        // Catches a stop that falls during the handshake or a probe; while mining, the stop is one
        // of the events below and comes at its exact time.
        if (stop_at && now >= *stop_at) {
            feed(ObsStop{});
            break;
        }
        // Each step takes a little time, so even a pool that answers at once moves the clock
        // forward.
        now += 10ms;
        switch (check.action()) {
        case CheckAction::connect:
            feed(ObsResolved{{"127.0.0.1", "::1"}});
            feed(ObsConnected{"127.0.0.1"});
            break;
        case CheckAction::send_configure:
            if (!pool.answers)
                wait_out();
            else if (pool.configure == FakePool::Configure::granted)
                feed(ObsConfigure{true, "1fffe000", ""});
            else if (pool.configure == FakePool::Configure::without_rolling)
                feed(ObsConfigure{false, "", ""});
            else
                feed(ObsConfigure{false, "", "20 \"unknown method\""});
            break;
        case CheckAction::send_subscribe_and_suggestion:
            if (!pool.answers) {
                wait_out();
                break;
            }
            feed(ObsSubscribed{"00000001", 4, "cafe"});
            // A pool that ignores the suggestion sends its own starting difficulty, and the report
            // tells the two apart by this value.
            feed(ObsDifficulty{pool.honours_suggestion ? 0.01 : pool.start_difficulty});
            break;
        case CheckAction::send_authorize:
            if (pool.refuses_worker) {
                feed(ObsAuthorized{false, "24 \"unauthorized worker\""});
                break;
            }
            feed(ObsAuthorized{true, ""});
            // The first job follows authorization at once, so even the pool that closes next has
            // sent work but accepted no share.
            send_job();
            next_share = now + pool.share_every;
            if (pool.closes_after_authorize)
                feed(ObsClosed{"end of stream"});
            break;
        case CheckAction::send_extranonce_subscribe:
            if (pool.extranonce == FakePool::Extranonce::silent)
                wait_out();
            else if (pool.extranonce == FakePool::Extranonce::yes)
                feed(ObsExtranonceAnswer{true, ""});
            else
                feed(ObsExtranonceAnswer{false, "20 \"not supported\""});
            break;
        case CheckAction::mine: {
            const auto verdict_at = next_share + pool.verdict_delay;
            // Picks the earliest of verdict, new job, deadline and stop. Without a stop the
            // maximum time point takes its place and never wins.
            const auto event = std::min({verdict_at, next_job, check.deadline(), stop_at.value_or(CheckClock::time_point::max())});
            // An event can be overdue after time spent on other actions; it is then handled now,
            // not in the past.
            now = std::max(now, event);
            // Comparing with an empty optional gives false, so this needs no separate test. On a
            // tie, stop goes first, then the deadline, the job and the share.
            if (event == stop_at) {
                feed(ObsStop{});
            } else if (event == check.deadline()) {
                check.tick(now);
            } else if (event == next_job) {
                send_job();
            } else {
                feed(probe_verdict(pool, Probe::good_share));
                // Counted from the verdict, not from the previous share, so by default verdicts
                // are 5.05 s apart.
                next_share = now + pool.share_every;
            }
            break;
        }
        case CheckAction::submit_probe:
            // A verdict that would come after the deadline is withheld, and the check has to give
            // up on the probe by itself.
            if (now + pool.verdict_delay > check.deadline()) {
                wait_out();
                break;
            }
            now += pool.verdict_delay;
            feed(probe_verdict(pool, check.probe()));
            break;
        case CheckAction::reconnect_with_session:
            // The first session was given 00000001; getting the same value back means the pool
            // resumed it.
            feed(ObsResumed{pool.resumes ? "00000001" : "00000002"});
            break;
        case CheckAction::finish:
            break;
        }
    }
    // Covers the three ways out of the loop: finished, stopped and out of steps.
    EXPECT_TRUE(check.done());
    return check;
}

// The text is made from the JSON report alone, so whatever it says must be present there.
bool text_has(const json& report, const std::string& fragment) {
    return pool_check_text(report).find(fragment) != std::string::npos;
}

// Every item the report covers, on the default pool and on the pool set the
// other way: the JSON field and the human line must both tell them apart.
TEST(PoolCheckReport, EveryItemDetectsBothAnswers) {
    struct Case {
        const char* item;
        std::function<void(FakePool&)> set_other_way;
        json::json_pointer field;
        json usual, other;
        std::string usual_text, other_text;
    };
    // The figures in the last case can be worked out. Difficulty 16384 is about 7.04e13 hashes, or
    // 7.04e6 s at 10 MH/s, which is 81.4 days. One share a minute allows 6e8 hashes, and divided
    // by 2^32 that is 0.14, the difficulty advised.
    const std::vector<Case> cases = {
        {"version rolling", [](FakePool& p) { p.configure = FakePool::Configure::without_rolling; },
         "/extensions/version_rolling"_json_pointer, "granted", "not granted",
         "version rolling: granted, mask 1fffe000", "version rolling: not granted"},
        {"configure refused", [](FakePool& p) { p.configure = FakePool::Configure::refused; },
         "/extensions/version_rolling"_json_pointer, "granted", "refused", "version rolling: granted",
         "version rolling: refused (20 \"unknown method\")"},
        {"suggestion", [](FakePool& p) { p.honours_suggestion = false; },
         "/extensions/suggest_difficulty"_json_pointer, "honoured", "ignored",
         "suggested difficulty: honoured (suggested 0.01, next set_difficulty 0.01)",
         "suggested difficulty: ignored (suggested 0.01, next set_difficulty 0.001)"},
        {"extranonce silent", [](FakePool& p) { p.extranonce = FakePool::Extranonce::silent; },
         "/extensions/extranonce_subscribe"_json_pointer, "answered", "silent", "extranonce.subscribe: answered\n",
         "extranonce.subscribe: silent\n"},
        {"extranonce error", [](FakePool& p) { p.extranonce = FakePool::Extranonce::error; },
         "/extensions/extranonce_subscribe"_json_pointer, "answered", "refused", "extranonce.subscribe: answered\n",
         "extranonce.subscribe: refused (20 \"not supported\")"},
        {"resume", [](FakePool& p) { p.resumes = false; }, "/extensions/resume"_json_pointer, "same extranonce1",
         "new extranonce1", "session resume: same extranonce1", "session resume: new extranonce1"},
        {"slow verdicts", [](FakePool& p) { p.verdict_delay = 3s; }, "/verdicts/rtt_p95_s"_json_pointer, 0.05, 3.0,
         "95th percentile 0.05 s", "95th percentile 3 s"},
        {"job interval", [](FakePool& p) { p.job_every = 10s; }, "/work/jobs"_json_pointer, 2, 6,
         "2 jobs, one every 30 s, clean_jobs on 1", "6 jobs, one every 10 s, clean_jobs on 3"},
        {"hopeless start", [](FakePool& p) { p.honours_suggestion = false, p.start_difficulty = 16384; },
         "/work/start_difficulty"_json_pointer, 0.01, 16384, "at 10.0 MH/s a share every ~4 s, a block every ~1.4e+09 y",
         "advice: At difficulty 16.4k this machine finds a share every ~81.4 d: start with "
         "--suggest-difficulty 0.14 for about one share a minute, though this pool ignored the suggestion."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // Starts from the default pool and changes the one behaviour under test, so a difference
        // in the report comes from that.
        FakePool other;
        c.set_other_way(other);
        const json usual = pool_check_json(run_check(FakePool{}, settings()));
        const json changed = pool_check_json(run_check(other, settings()));
        EXPECT_EQ(usual[c.field], c.usual);
        EXPECT_EQ(changed[c.field], c.other);
        EXPECT_TRUE(text_has(usual, c.usual_text)) << pool_check_text(usual);
        EXPECT_TRUE(text_has(changed, c.other_text)) << pool_check_text(changed);
    }
}

TEST(PoolCheckReport, StrictLinesSayWhetherEachRuleIsChecked) {
    struct Case {
        const char* check;
        std::function<void(FakePool&)> set_lax;
        std::string checked_line, lax_line;
    };
    const std::vector<Case> cases = {
        {"duplicate shares", [](FakePool& p) { p.accepts_duplicates = true; },
         "duplicate shares: rejected 22 \"duplicate share\" \u2014 this pool checks duplicates",
         "duplicate shares: ACCEPTED \u2014 this pool does not check duplicates"},
        {"ntime 8000 s ahead", [](FakePool& p) { p.checks_ntime = false; },
         "ntime 8000 s ahead: rejected 20 \"ntime out of range\" \u2014 this pool checks ntime",
         "ntime 8000 s ahead: ACCEPTED \u2014 this pool does not check ntime"},
        {"version bits outside the mask", [](FakePool& p) { p.checks_mask = false; },
         "version bits outside the mask: rejected 20 \"invalid version mask\" \u2014 this pool checks the version mask",
         "version bits outside the mask: ACCEPTED \u2014 this pool does not check the version mask"},
        {"second worker name", [](FakePool& p) { p.checks_worker = false; },
         "second worker name: rejected 24 \"unauthorized worker\" \u2014 this pool checks worker names",
         "second worker name: ACCEPTED \u2014 this pool does not check worker names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        FakePool lax;
        c.set_lax(lax);
        const json strict = pool_check_json(run_check(FakePool{}, settings(true)));
        const json lax_report = pool_check_json(run_check(lax, settings(true)));
        // One line for each probe except the good share, which is ordinary mining.
        ASSERT_EQ(strict["strict"].size(), 6u) << pool_check_text(strict);
        EXPECT_TRUE(text_has(strict, c.checked_line)) << pool_check_text(strict);
        EXPECT_TRUE(text_has(lax_report, c.lax_line)) << pool_check_text(lax_report);
        // The text search could match the line without the JSON agreeing, so the entry is also
        // found by name and its flag must be false.
        for (const json& line : lax_report["strict"]) {
            if (line["check"] == c.check) {
                EXPECT_EQ(line["checks"], false);
                EXPECT_EQ(line["line"], c.lax_line);
            }
        }
    }
    // The unforgeable ones are rejected by any pool that verifies shares at all.
    const json strict = pool_check_json(run_check(FakePool{}, settings(true)));
    EXPECT_TRUE(text_has(strict, "nonce + 1: rejected 23 \"low difficulty share\" \u2014 this pool checks the proof of work"));
    EXPECT_TRUE(text_has(strict, "unknown job id: rejected 21 \"job not found\""));
    // What went out, under each answer.
    EXPECT_TRUE(text_has(strict, "\n    sent the accepted share again: [\"w\",\"duplicate shares\"]\n"))
        << pool_check_text(strict);
    // Bad shares are not counted with the honest ones.
    EXPECT_EQ(strict["verdicts"]["rejected"], 0);
    EXPECT_EQ(pool_check_json(run_check(FakePool{}, settings(false)))["strict"], nullptr);
}

// Whatever the pool does, the check ends by itself within check_seconds + 15 s.
TEST(PoolCheckDeadlines, EndsByItselfWhateverThePoolDoes) {
    struct Case {
        const char* pool;
        FakePool behaviour;
        std::string reason;
    };
    FakePool silent, slow, closing;
    silent.answers = false;
    // With shares sent from about 5 s on, the first verdict is due near 25 s, after a 10 s check
    // has used up its time. Slowness alone must not give a reason for failure.
    slow.verdict_delay = 20s;
    closing.closes_after_authorize = true;
    const std::vector<Case> cases = {
        {"silent", silent, "the pool never answered mining.subscribe"},
        {"slow", slow, ""},
        {"closing", closing, "the pool closed the connection before it accepted a share"},
    };
    for (const Case& c : cases)
        for (bool strict : {false, true})
            for (auto seconds : {10s, 60s}) {
                SCOPED_TRACE(std::string(c.pool) + (strict ? " strict " : " ") + std::to_string(seconds.count()));
                const PoolCheck check = run_check(c.behaviour, settings(strict, seconds));
                const json report = pool_check_json(check);
                // Gives a limit of 25 s for the short check and 75 s for the long one, strict or
                // not.
                EXPECT_LE(report["elapsed_s"].get<double>(), double(seconds.count() + 15));
                EXPECT_EQ(report["reason"], c.reason);
            }
    const json closed = pool_check_json(run_check(closing, settings()));
    EXPECT_TRUE(text_has(closed, "the connection ended: end of stream"));
    const json timid = pool_check_json(run_check(silent, settings()));
    EXPECT_EQ(timid["exit_status"], 2);
    // Silence is kept apart from a refusal: the configure request also ran into its deadline.
    EXPECT_EQ(timid["extensions"]["version_rolling"], "no answer");
}

TEST(PoolCheckDeadlines, CtrlCGivesTheReportSoFar) {
    // Verdicts come at about 5.1, 10.1, 15.2 and 20.2 s, so a stop at 21 s leaves four accepted
    // shares.
    const PoolCheck check = run_check(FakePool{}, settings(), t0 + 21s);
    const json report = pool_check_json(check);
    EXPECT_TRUE(report["stopped"].get<bool>());
    EXPECT_NEAR(report["elapsed_s"].get<double>(), 21, 1);
    EXPECT_EQ(report["verdicts"]["accepted"], 4);
    // The stop came while mining, before the reconnect that tests resuming, and the report must
    // not present that as a failed resume.
    EXPECT_EQ(report["extensions"]["resume"], "not tried");
    EXPECT_TRUE(text_has(report, "stopped before the end: the report so far"));
}

TEST(PoolCheckReport, ExitStatusGivesTheReason) {
    FakePool refusing;
    refusing.refuses_worker = true;
    const json refused = pool_check_json(run_check(refusing, settings()));
    EXPECT_EQ(pool_check_exit_status(refused), 2);
    // The reason is printed in quotes, so the quotes inside the pool's own message appear with
    // backslashes.
    EXPECT_TRUE(text_has(refused, "usable: no, the pool refused the worker: \"24 \\\"unauthorized worker\\\"\" (exit status 2)"))
        << pool_check_text(refused);
    const json fine = pool_check_json(run_check(FakePool{}, settings()));
    EXPECT_EQ(pool_check_exit_status(fine), 0);
    EXPECT_TRUE(text_has(fine, "usable: yes (exit status 0)"));
    // The script was decoded from this address, so the report must turn it back into the same
    // text; the second output has no address and is printed as hex.
    EXPECT_TRUE(text_has(fine, "coinbase output: 312500000 sat to 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa\n"));
    EXPECT_TRUE(text_has(fine, "coinbase output: 0 sat to script 6a24aa21a9ed\n"));
    // With 5.05 s between verdicts the eleventh comes at about 55.6 s and a twelfth would come
    // after 60 s.
    EXPECT_TRUE(text_has(fine, "verdicts: accepted 11, rejected 0, stale 0"));
}

TEST(PoolCheckReport, PoolTextIsEscapedAndBounded) {
    // Fed by hand and left unfinished: a report can be made at any stage.
    PoolCheck check(settings(), t0);
    check.observe(ObsConnected{"127.0.0.1"}, t0 + 1ms);
    // Combines a terminal colour sequence, a line break and 500 more characters, so that escaping
    // and shortening are tested together.
    check.observe(ObsConfigure{false, "", "\x1b[31mred\nline" + std::string(500, 'x')}, t0 + 2ms);
    const json report = pool_check_json(check);
    const std::string error = report["extensions"]["configure_error"];
    EXPECT_EQ(error.find('\x1b'), std::string::npos);
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_NE(error.find("\\x1b[31mred\\x0aline"), std::string::npos) << error;
    // The limit applies to the text after escaping, where one byte can become four characters such
    // as \x1b.
    EXPECT_LE(error.size(), 200u);
    EXPECT_EQ(pool_check_text(report).find('\x1b'), std::string::npos);
}

}  // namespace

// A pool that floods set_difficulty and notify costs a fixed amount of memory;
// the report still counts every job and mines at the last difficulty.
TEST(PoolCheckBounds, FloodsAreCountedWithoutGrowing) {
    PoolCheck check(settings(), t0);
    CheckClock::time_point now = t0;
    check.observe(ObsConnected{"127.0.0.1:3333"}, now);
    // Each round has a new difficulty, so none can be dropped as a repeat and the recorded list is
    // pushed past its limit.
    for (int i = 1; i <= 1000; ++i) {
        now += 10ms;
        check.observe(ObsDifficulty{double(i)}, now);
        check.observe(ObsJob{std::to_string(i), false, 4, 1e14, {}}, now);
    }
    const PoolCheckFindings& f = check.findings();
    EXPECT_EQ(f.difficulty_changes.size(), max_recorded_changes);
    // When the list is full the newest value must still get in, because shares are judged by the
    // latest difficulty.
    EXPECT_EQ(f.difficulty_changes.back(), 1000.0);
    const json report = pool_check_json(check);
    EXPECT_EQ(report["work"]["jobs"], 1000);
    // The jobs run from 0.01 s to 10 s: 999 gaps over 9.99 s give 0.01 s. The tolerance allows for
    // rounding.
    EXPECT_NEAR(report["work"]["job_interval_s"].get<double>(), 0.01, 1e-9);
    EXPECT_EQ(report["verdicts"]["share_difficulty"], 1000.0);
}
