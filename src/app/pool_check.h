#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chain/bitcoin_address.h"

// The pool check's checklist as a pure state machine: the driver feeds it what
// it saw on the wire (typed observations, each with the time) and asks what to
// do next and until when. It never touches a socket or a clock, so every
// deadline and every pool behaviour can be played in a test.
//
// Steps, each with its own deadline, all held to the overall end
// (start + check_seconds + end_tail):
//   connect -> configure -> subscribe (+ suggest_difficulty) -> authorize ->
//   extranonce.subscribe -> mine until start + check_seconds (strict: the bad
//   shares one each after the first accepted good share) -> resume -> done.

using CheckClock = std::chrono::steady_clock;

enum class Probe { good_share, duplicate, nonce_plus_one, unknown_job, ntime_ahead, version_outside_mask, other_worker };
constexpr int probe_count = 7;
const char* probe_name(Probe probe);

struct PoolCheckSettings {
    std::chrono::seconds check_seconds{60};
    bool strict = false;
    // This machine's hash rate, for the expected times and the advice.
    double hashrate = 0;
    // Sent with mining.suggest_difficulty before authorize.
    double suggested_difficulty = 0;
    // How the coinbase outputs' addresses are written.
    AddressNetwork network = AddressNetwork::mainnet;
};

// Time after the check_seconds that the resume step and late verdicts may still use.
constexpr std::chrono::seconds check_end_tail{12};
constexpr std::chrono::seconds step_deadline{10};
constexpr std::chrono::seconds optional_reply_deadline{5};
constexpr size_t max_recorded_changes = 32;
// ntime of the ntime probe, ahead of the job's.
constexpr uint32_t probe_ntime_ahead = 8000;

// ---- what the driver observes ----
struct ObsResolved { std::vector<std::string> addresses; };
struct ObsConnected { std::string address; };
struct ObsTls { std::string protocol, cipher, subject, expiry; };
// Configure: granted with a mask, answered without rolling, or refused with the pool's error.
struct ObsConfigure { bool granted = false; std::string mask; std::string error; };
struct ObsSubscribed { std::string extranonce1; int extranonce2_size = 0; std::string session_id; };
struct ObsAuthorized { bool ok = false; std::string error; };
struct ObsDifficulty { double difficulty = 0; };
struct CoinbaseOutput { uint64_t satoshis = 0; std::vector<uint8_t> script; };
struct ObsJob {
    std::string job_id;
    bool clean = false;
    int extranonce2_size = 0;
    double network_difficulty = 0;
    std::vector<CoinbaseOutput> outputs;
};
// true, false, or an error; silence is the deadline passing.
struct ObsExtranonceAnswer { bool result = false; std::string error; };
struct ObsResumed { std::string extranonce1; };
struct ObsVerdict {
    Probe probe = Probe::good_share;
    bool accepted = false;
    int code = 0;
    std::string message;  // verbatim from the pool
    CheckClock::duration round_trip{};
    // The submit's parameters as sent, for the strict lines.
    std::string sent;
};
struct ObsClosed { std::string reason; };
struct ObsStop {};

using CheckObservation = std::variant<ObsResolved, ObsConnected, ObsTls, ObsConfigure, ObsSubscribed, ObsAuthorized,
                                      ObsDifficulty, ObsJob, ObsExtranonceAnswer, ObsResumed, ObsVerdict, ObsClosed,
                                      ObsStop>;

// ---- what the check asks for ----
enum class CheckAction {
    connect,
    send_configure,
    send_subscribe_and_suggestion,
    send_authorize,
    send_extranonce_subscribe,
    mine,
    submit_probe,
    reconnect_with_session,
    finish,
};

// Everything found so far, rendered by the report.
struct PoolCheckFindings {
    std::vector<std::string> addresses;
    std::string answered_address;
    std::optional<double> connect_s, tls_s, subscribe_s, authorize_s, first_job_s;
    std::optional<ObsTls> tls;
    std::optional<ObsConfigure> configure;  // empty: no answer by the deadline
    std::optional<ObsSubscribed> subscribed;
    std::optional<ObsAuthorized> authorized;
    std::optional<double> start_difficulty;
    // The first set_difficulty after the suggestion was sent.
    std::optional<double> difficulty_after_suggestion;
    // At most max_recorded_changes; past that the last one is overwritten,
    // so it still holds the difficulty in force.
    std::vector<double> difficulty_changes;
    bool extranonce_asked = false;
    std::optional<ObsExtranonceAnswer> extranonce;  // empty after asking: silent
    std::optional<ObsResumed> resumed;
    bool resume_tried = false;
    size_t jobs = 0;
    std::optional<double> last_job_s;
    int clean_jobs = 0;
    std::optional<ObsJob> first_job;
    int accepted = 0, rejected = 0, stale = 0;
    std::vector<double> verdict_rtt_s;
    // Strict mode: the answer to each bad share, if one came.
    std::vector<std::pair<Probe, std::optional<ObsVerdict>>> probes;
    std::string closed_reason;
    bool stopped = false;
    bool timed_out = false;
    double elapsed_s = 0;
};

class PoolCheck {
public:
    PoolCheck(PoolCheckSettings settings, CheckClock::time_point start);

    void observe(const CheckObservation& observation, CheckClock::time_point now);
    // Lets deadlines pass: call when deadline() is reached.
    void tick(CheckClock::time_point now);

    CheckAction action() const { return _action; }
    // The probe to submit when action() is submit_probe.
    Probe probe() const { return _probe; }
    CheckClock::time_point deadline() const { return _deadline; }
    bool done() const { return _action == CheckAction::finish; }
    const PoolCheckFindings& findings() const { return _findings; }
    const PoolCheckSettings& settings() const { return _settings; }
    // The rate is measured while the check mines, so it is known only late.
    void set_hashrate(double hashrate) { _settings.hashrate = hashrate; }

private:
    void on(const ObsResolved& o, CheckClock::time_point now);
    void on(const ObsConnected& o, CheckClock::time_point now);
    void on(const ObsTls& o, CheckClock::time_point now);
    void on(const ObsConfigure& o, CheckClock::time_point now);
    void on(const ObsSubscribed& o, CheckClock::time_point now);
    void on(const ObsAuthorized& o, CheckClock::time_point now);
    void on(const ObsDifficulty& o, CheckClock::time_point now);
    void on(const ObsJob& o, CheckClock::time_point now);
    void on(const ObsExtranonceAnswer& o, CheckClock::time_point now);
    void on(const ObsResumed& o, CheckClock::time_point now);
    void on(const ObsVerdict& o, CheckClock::time_point now);
    void on(const ObsClosed& o, CheckClock::time_point now);
    void on(const ObsStop& o, CheckClock::time_point now);

    void go(CheckAction action, CheckClock::time_point until);
    void after_authorize(CheckClock::time_point now);
    void start_mining(CheckClock::time_point now);
    void next_probe(CheckClock::time_point now);
    void finish(CheckClock::time_point now);
    double since_start(CheckClock::time_point now) const;

    PoolCheckSettings _settings;
    CheckClock::time_point _start, _mining_end, _hard_end;
    CheckAction _action = CheckAction::connect;
    Probe _probe = Probe::good_share;
    size_t _next_probe = 0;
    CheckClock::time_point _deadline;
    bool _suggestion_pending = false;
    PoolCheckFindings _findings;
};
