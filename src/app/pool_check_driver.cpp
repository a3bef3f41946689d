/*
 * Runs the pool check's steps over a real connection. Each loop turn reads what the connection and
 * the miner have, turns it into observations for the check, lets deadlines pass, and then act()
 * carries out the step the check now asks for. Requests are remembered in _pending by id, so an
 * answer can be matched to its kind, its send time and, for a submit, its share. The miner holds
 * one task at a time, known by _task_tag and _task_probe, and finds from an older task are
 * dropped. State such as _job, _difficulty and _accepted has to be stored before observe(),
 * because observe() acts at once and the next step may read it.
 */
#include "app/pool_check_driver.h"

#include <cassert>
#include <utility>

#include "base/log_text.h"
#include "chain/coinbase_outputs.h"
#include "crypto/share_target.h"
#include "stratum/check_job.h"
#include "stratum/stratum_messages.h"

using nlohmann::json;
namespace messages = stratum_messages;

namespace {

// Queued bytes the pool takes none of for this long end the connection.
constexpr auto io_timeout = std::chrono::seconds(10);
// A job id no pool hands out, for the unknown job probe.
const std::string unknown_job_id = "palvoren-check-no-such-job";
// The bit set outside the granted mask: the lowest one BIP 320 leaves to
// miners that the pool did not grant, else bit 12 just below them.
uint32_t bit_outside(uint32_t mask, uint32_t version) {
    // Bits 13 to 28 are tried. A bit already set in the version is passed over too, since OR-ing
    // it in would change nothing. With mask 0x0000e000 and version 0x20000000, bits 13 to 15 are
    // granted, so the result is 0x00010000.
    for (uint32_t bit = 1u << 13; bit < (1u << 29); bit <<= 1)
        if (!(mask & bit) && !(version & bit))
            return bit;
    // Reached when each of the sixteen bits is either granted or already set, as with mask
    // 0x1fffe000.
    return 1u << 12;
}

// A pool's error as one piece of text: `20 "unknown method"`, or the JSON as sent.
std::string error_text(const json& error, int& code) {
    // Stays 0 when the error has neither the array nor the object form, so 0 means that no code
    // was read.
    code = 0;
    if (error.is_array() && error.size() >= 2 && error[0].is_number_integer()) {
        code = error[0].get<int>();
        return std::to_string(code) + " \"" + messages::text_of(error[1]) + "\"";
    }
    if (error.is_object() && messages::member(error, "code").is_number_integer()) {
        code = error["code"].get<int>();
        return std::to_string(code) + " \"" + messages::text_of(messages::member(error, "message")) + "\"";
    }
    return messages::text_of(error);
}

std::string error_text(const json& error) {
    int code = 0;
    return error_text(error, code);
}

// Eight digits with leading zeros, plus the terminating zero: 0xe000 becomes "0000e000".
std::string hex_mask(uint32_t mask) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", mask);
    return text;
}

}  // namespace

// The connection is started here, so the check's first step, connect, needs no work later. The
// check, the miner and the console are held by reference and must outlive the driver. _connection
// is built from _target, not from the moved-from parameter, which relies on _target being declared
// first.
PoolCheckDriver::PoolCheckDriver(PoolCheckTarget target, PoolCheck& check, CheckMiner& miner,
                                 const Console& job_console, Clock::time_point now)
    : _target(std::move(target)),
      _check(check),
      _miner(miner),
      _job_console(job_console),
      _connection(std::make_unique<PoolConnection>(_target.url, _target.connection, io_timeout, now)),
      _share_pace(now) {}

// Acting straight away sends the next step in the same turn that brought the answer. The steps
// under act() do not observe anything themselves, so this does not recurse.
void PoolCheckDriver::observe(const CheckObservation& observation, Clock::time_point now) {
    _check.observe(observation, now);
    act(now);
}

void PoolCheckDriver::before_wait(Clock::time_point now) {
    // A literal address on loopback may be connected, or refused, before the first wait.
    if (_connection)
        report_route(now);
    if (_connection)
        report_end_of_connection(now);
    if (now >= _check.deadline())
        _check.tick(now);
    // tick() only moves the check to another step. The act() at the end is what carries that step
    // out.
    take_finds(now);
    act(now);
}

void PoolCheckDriver::watch(PollSet& set) const {
    if (_connection)
        _connection->watch(set);
    // Watched without a connection as well, so that a find can still wake the loop.
    set.watch(_miner.wake_fd(), POLLIN);
}

LoopClient::Clock::time_point PoolCheckDriver::deadline() const {
    // A finished check gives the clock's zero time, a deadline that has already passed.
    const Clock::time_point check_deadline = _check.done() ? Clock::time_point() : _check.deadline();
    return _connection ? std::min(check_deadline, _connection->deadline()) : check_deadline;
}

void PoolCheckDriver::after_wait(const PollSet& set, Clock::time_point now) {
    if (_connection) {
        _connection->advance(set, now);
        report_route(now);
        // Lines are taken before the end of the connection is reported, because that report clears
        // _pending: an answer that arrived together with the close would otherwise match no
        // request.
        take_lines(now);
    }
    if (_connection)
        report_end_of_connection(now);
    take_finds(now);
    // Judged after the lines, so an answer that arrives in the same turn as its deadline still
    // reaches the check first.
    if (now >= _check.deadline())
        _check.tick(now);
    act(now);
}

// What the first connection found on its way: the addresses, which one
// answered, what TLS agreed on.
void PoolCheckDriver::report_route(Clock::time_point now) {
    // The route findings describe the first connection only, so the one made for the resume adds
    // nothing to them.
    if (_resume_connection)
        return;
    const PoolConnection::Phase phase = _connection->phase();
    // Any phase after resolving counts, a failed one too, so the check gets the address list
    // before it hears that the connection ended. The flags keep each fact to one report, as this
    // runs on every turn.
    if (!_route_reported && phase != PoolConnection::Phase::resolving) {
        _route_reported = true;
        observe(ObsResolved{_connection->resolved_addresses()}, now);
    }
    if (!_connect_reported && !_connection->connected_address().empty()) {
        _connect_reported = true;
        observe(ObsConnected{_connection->connected_address()}, now);
    }
    if (!_tls_reported && _connection->tls_facts()) {
        _tls_reported = true;
        const TlsFacts& tls = *_connection->tls_facts();
        observe(ObsTls{tls.protocol, tls.cipher, tls.subject, tls.expiry}, now);
    }
}

void PoolCheckDriver::report_end_of_connection(Clock::time_point now) {
    const PoolConnection::Phase phase = _connection->phase();
    if (phase != PoolConnection::Phase::closed && phase != PoolConnection::Phase::failed)
        return;
    // Copied before the reset below, which destroys the connection that holds the error.
    const std::string reason =
        phase == PoolConnection::Phase::closed ? "end of stream" : _connection->error();
    _connection.reset();
    _framer.reset();
    _pending.clear();
    observe(ObsClosed{reason}, now);
}

void PoolCheckDriver::take_lines(Clock::time_point now) {
    const std::string received = _connection->take_received();
    const LineFramer::Framed framed = _framer.push(reinterpret_cast<const uint8_t*>(received.data()), received.size());
    for (const std::string& line : framed.lines) {
        take_line(line, now);
        if (!_connection)
            return;
    }
}

void PoolCheckDriver::take_line(const std::string& line, Clock::time_point now) {
    // Parsing with exceptions off gives a discarded value for bad JSON. Such a line, or one that
    // is not an object, is skipped and the check goes on.
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return;
    if (messages::is_response(message))
        take_response(message, now);
    else
        take_notification(message, now);
}

void PoolCheckDriver::take_notification(const json& message, Clock::time_point now) {
    const json method = messages::member(message, "method");
    const json params = messages::member(message, "params");
    if (method == "mining.notify")
        take_job(params, now);
    else if (method == "mining.set_difficulty")
        take_difficulty(params, now);
    else if (method == "mining.set_extranonce") {
        std::string problem;
        // The new values are used for the next job that is built; the current _job keeps those it
        // was built with. Unreadable parameters leave the old values in force.
        if (const auto changed = messages::read_set_extranonce(params, problem)) {
            _xnonce1 = changed->xnonce1;
            _xnonce2_size = changed->xnonce2_size;
        }
    }
}

void PoolCheckDriver::take_job(const json& params, Clock::time_point now) {
    // A job cannot be built before the subscribe answer has given extranonce1. Jobs on the resume
    // connection are left out so that the findings stay those of the first session.
    if (_resume_connection || _xnonce1.empty())
        return;
    std::optional<MiningWork> work = check_job_from_notify(params, _xnonce1, _xnonce2_size, _job_console);
    if (!work)
        return;
    work->report_to(&_job_console);
    ObsJob job{work->get_job_id(), work->get_clean_jobs(), int(_xnonce2_size), bits_to_difficulty(work->nbits()), {}};
    std::string problem;
    // A coinbase that cannot be read still counts as a job; its list of outputs is just empty.
    if (const auto outputs = coinbase_outputs(work->coinbase(), problem))
        for (const TransactionOutput& output : *outputs)
            job.outputs.push_back({output.satoshis, output.script});
    // Stored before observe(), since the step that follows may start mining on it.
    _job = std::move(work);
    observe(job, now);
    // A new job replaces the miner's task only in the mining steps. During submit_probe the task
    // in hand stays, so a job that arrives then does not displace a bad share being mined.
    if (mining())
        mine_good_shares();
}

void PoolCheckDriver::take_difficulty(const json& params, Clock::time_point now) {
    if (_resume_connection || !params.is_array() || params.empty() ||
        messages::judge_difficulty(params[0]) != messages::DifficultyVerdict::usable)
        return;
    // Zero until the pool first sets a usable value, and task_for_current_job() gives no task
    // while it is zero. A change during mining starts a new task, whose new tag makes finds at the
    // old difficulty stale.
    _difficulty = params[0].get<double>();
    observe(ObsDifficulty{_difficulty}, now);
    if (mining())
        mine_good_shares();
}

void PoolCheckDriver::take_response(const json& message, Clock::time_point now) {
    const std::optional<int32_t> id = messages::response_id(message["id"]);
    const auto found = id ? _pending.find(*id) : _pending.end();
    // Answers to unknown ids are dropped, among them those to requests cleared when a connection
    // ended or was replaced.
    if (found == _pending.end())
        return;
    // Moved out and erased before anything is observed: the next step may add to _pending or clear
    // it, which would leave a reference into the map dangling.
    const Pending pending = std::move(found->second);
    _pending.erase(found);
    const json result = messages::member(message, "result");
    const json error = messages::member(message, "error");
    std::string problem;
    switch (pending.request) {
    case Request::configure:
        // The check can tell three answers apart: an error is a refusal with its text, a mask is a
        // grant, and neither is a plain no with an empty error.
        if (!error.is_null())
            observe(ObsConfigure{false, "", error_text(error)}, now);
        else if (const auto mask = messages::granted_version_mask(message)) {
            _version_mask = *mask;
            observe(ObsConfigure{true, hex_mask(*mask), ""}, now);
        } else
            observe(ObsConfigure{false, "", ""}, now);
        break;
    case Request::subscribe:
        if (const auto subscription = messages::read_subscription(message, problem)) {
            _xnonce1 = subscription->xnonce1;
            _xnonce2_size = subscription->xnonce2_size;
            observe(ObsSubscribed{_xnonce1, int(_xnonce2_size), subscription->session_id}, now);
        } else {
            // Without extranonce1 no job can be built, so the check is told the connection ended,
            // with the problem as the reason.
            observe(ObsClosed{"the subscribe answer cannot be used: " + problem}, now);
        }
        break;
    case Request::resume:
        // An answer that cannot be read is not observed, so the report shows it as no answer.
        if (const auto subscription = messages::read_subscription(message, problem))
            observe(ObsResumed{subscription->xnonce1}, now);
        break;
    case Request::suggestion:
        // The answer itself is ignored. Whether the suggestion worked is judged by the next
        // set_difficulty.
        break;
    case Request::authorize:
        observe(ObsAuthorized{result == true && error.is_null(), error.is_null() ? "" : error_text(error)}, now);
        break;
    case Request::extranonce:
        observe(ObsExtranonceAnswer{result == true, error.is_null() ? "" : error_text(error)}, now);
        break;
    case Request::submit:
        take_verdict(pending, message, now);
        break;
    }
}

void PoolCheckDriver::take_verdict(const Pending& pending, const json& message, Clock::time_point now) {
    const json error = messages::member(message, "error");
    ObsVerdict verdict;
    verdict.probe = pending.probe;
    // Needs both a true result and no error. A false result without an error is a rejection with
    // code 0 and an empty message.
    verdict.accepted = messages::member(message, "result") == true && error.is_null();
    if (!error.is_null()) {
        int code = 0;
        // Called only for the code; the message is stored without it, as the strict lines print
        // the two separately.
        error_text(error, code);
        verdict.code = code;
        verdict.message = error.is_array() && error.size() >= 2   ? messages::text_of(error[1])
                          : error.is_object()                      ? messages::text_of(messages::member(error, "message"))
                                                                   : messages::text_of(error);
    }
    verdict.round_trip = now - pending.sent_at;
    verdict.sent = pending.sent;
    // The first accepted good share is the model for the strict probes. It is kept before
    // observe(), because that call may lead straight to submit_probe(), which needs it.
    if (verdict.accepted && pending.probe == Probe::good_share && !_accepted)
        _accepted = pending.share;
    observe(verdict, now);
}

void PoolCheckDriver::take_finds(Clock::time_point now) {
    for (const CheckFind& find : _miner.take()) {
        // A find made for a task that has since been replaced carries an older tag and is dropped,
        // since its job or difficulty may no longer hold.
        if (find.tag != _task_tag || !_task_probe)
            continue;
        // A good share over the pace is dropped, not queued. Probes are exempt, as each is a
        // single share the check is waiting on.
        if (_task_probe == Probe::good_share && !_share_pace.allow(now))
            continue;
        const bool other_worker = _task_probe == Probe::other_worker;
        submit(find.share, other_worker ? _target.user + "-palvoren-check" : _target.user, *_task_probe, now);
        // One share answers a probe, so further finds from that task are ignored.
        if (_task_probe != Probe::good_share)
            _task_probe.reset();
    }
}

void PoolCheckDriver::act(Clock::time_point now) {
    if (_check.done()) {
        // _task_probe also tells whether the miner may still have a task, so it is stopped once
        // and not on every later turn.
        if (_task_probe)
            _miner.assign(std::nullopt);
        _task_probe.reset();
        return;
    }
    // The probe is part of the key because several probes can follow each other under the same
    // submit_probe action.
    const std::pair<CheckAction, Probe> now_asked{_check.action(), _check.probe()};
    if (_acted == now_asked) {
        // The second connection is not open yet when the reconnect step is carried out, so its
        // subscribe is tried on later calls.
        send_resume_subscribe(now);
        return;
    }
    // Nothing goes out before the connection is open; the step waits.
    const bool reconnecting = now_asked.first == CheckAction::reconnect_with_session;
    if (!reconnecting && (!_connection || _connection->phase() != PoolConnection::Phase::open))
        return;
    // Recorded only after the phase test, so a step held back by a connection that is not open is
    // tried again on the next call.
    _acted = now_asked;
    act_once(now);
}

void PoolCheckDriver::act_once(Clock::time_point now) {
    const PoolCheckSettings& settings = _check.settings();
    switch (_check.action()) {
    case CheckAction::connect:
    case CheckAction::finish:
        break;
    case CheckAction::send_configure:
        send(Request::configure, "mining.configure", messages::configure_params(), now);
        break;
    case CheckAction::send_subscribe_and_suggestion:
        send(Request::subscribe, "mining.subscribe", messages::subscribe_params(""), now);
        if (settings.suggested_difficulty > 0)
            send(Request::suggestion, "mining.suggest_difficulty", json::array({settings.suggested_difficulty}), now);
        break;
    case CheckAction::send_authorize:
        send(Request::authorize, "mining.authorize", json::array({_target.user, _target.password}), now);
        break;
    case CheckAction::send_extranonce_subscribe:
        send(Request::extranonce, "mining.extranonce.subscribe", json::array(), now);
        mine_good_shares();
        break;
    case CheckAction::mine:
        mine_good_shares();
        break;
    case CheckAction::submit_probe:
        submit_probe(now);
        break;
    case CheckAction::reconnect_with_session:
        // Everything tied to the old connection goes first: the miner's task, the open requests
        // and any half-received line, which would otherwise be joined to the new connection's
        // first bytes.
        _miner.assign(std::nullopt);
        _task_probe.reset();
        _pending.clear();
        _framer.reset();
        _resume_connection = true;
        _connection = std::make_unique<PoolConnection>(_target.url, _target.connection, io_timeout, now);
        break;
    }
}

// The second connection's subscribe names the first one's session, once open.
void PoolCheckDriver::send_resume_subscribe(Clock::time_point now) {
    if (!_resume_connection || _resume_sent || !_connection || _connection->phase() != PoolConnection::Phase::open)
        return;
    _resume_sent = true;
    // Reads the subscription without a test, so the check must ask for the reconnect only after
    // ObsSubscribed.
    send(Request::resume, "mining.subscribe", messages::subscribe_params(_check.findings().subscribed->session_id),
         now);
}

void PoolCheckDriver::send(Request request, const char* method, json params, Clock::time_point now, Probe probe,
                           std::optional<Share> share) {
    // Ids keep counting across both connections, so none is used twice. The callers have made sure
    // that the connection is open.
    const int32_t id = _next_id++;
    // Dumped before params is moved into the request; this text later shows in the strict lines
    // what was sent.
    const std::string sent = params.dump();
    const std::string line = messages::make_request(id, method, std::move(params)).dump() + "\n";
    _pending[id] = Pending{request, probe, now, sent, std::move(share)};
    _connection->send(line, now);
}

void PoolCheckDriver::submit(const Share& share, const std::string& worker, Probe probe, Clock::time_point now) {
    if (!_connection || _connection->phase() != PoolConnection::Phase::open)
        return;
    send(Request::submit, "mining.submit", messages::submit_params(worker, share), now, probe, share);
}

void PoolCheckDriver::submit_probe(Clock::time_point now) {
    const Probe probe = _check.probe();
    // Mining stops first, so no good share goes out while the pool's answer to the bad one is
    // awaited.
    _miner.assign(std::nullopt);
    _task_probe.reset();
    // The check asks for probes only after a good share was accepted.
    assert(_accepted);
    Share share = *_accepted;
    switch (probe) {
    case Probe::duplicate:
        return submit(share, _target.user, probe, now);
    case Probe::nonce_plus_one:
        share.nonce += 1;
        return submit(share, _target.user, probe, now);
    case Probe::unknown_job:
        share.job_id = unknown_job_id;
        return submit(share, _target.user, probe, now);
    // A changed ntime or version gives another hash, so the accepted share's work would no longer
    // count and the pool could refuse it for that instead. These are mined anew, and so is the
    // second worker's share, which would otherwise be a duplicate.
    case Probe::ntime_ahead:
    case Probe::version_outside_mask:
    case Probe::other_worker:
        return mine_probe(probe);
    case Probe::good_share:
        break;
    }
    assert(false);
}

// Mining starts once the worker is authorized: a pool silent on
// extranonce.subscribe must not cost a short check its shares.
bool PoolCheckDriver::mining() const {
    return _check.action() == CheckAction::send_extranonce_subscribe || _check.action() == CheckAction::mine;
}

std::optional<CheckMiningTask> PoolCheckDriver::task_for_current_job(uint64_t first_xnonce2) {
    if (!_job || _difficulty <= 0)
        return std::nullopt;
    // The new tag makes all earlier tasks' finds stale. The start wraps to fit the extranonce2
    // size: if there are 256 values, a start of 640 becomes 128.
    CheckMiningTask task{++_task_tag, *_job, _job->version(), 0, _job->ntime(), _difficulty,
                         first_xnonce2 % _job->xnonce2_values(), false};
    return task;
}

// The re-mined bad shares start half way through the extranonce2 values, away
// from the good shares.
void PoolCheckDriver::mine_probe(Probe probe) {
    // With 65536 values this starts at 32768. Without a job or difficulty nothing is mined, and
    // the probe gets no answer.
    std::optional<CheckMiningTask> task = task_for_current_job(_job ? _job->xnonce2_values() / 2 : 0);
    if (!task)
        return;
    task->one_share = true;
    if (probe == Probe::ntime_ahead)
        task->ntime += probe_ntime_ahead;
    if (probe == Probe::version_outside_mask) {
        const uint32_t bit = bit_outside(_version_mask, task->version);
        task->version |= bit;
        // The extra bit goes into the mask as well as the version: mask 0x0000e000 with version
        // 0x20000000 becomes mask 0x0001e000 and version 0x20010000.
        task->version_mask = _version_mask | bit;
    }
    _task_probe = probe;
    _miner.assign(std::move(task));
}

// Each new task starts at a new extranonce2, so a task given again for the
// same job never finds a share already sent.
void PoolCheckDriver::mine_good_shares() {
    // Rounds start 64 values apart: 64, then 128, then 192. When no task can be made, the miner
    // keeps the one it has.
    std::optional<CheckMiningTask> task = task_for_current_job(++_good_rounds * 64);
    if (!task)
        return;
    _task_probe = Probe::good_share;
    _miner.assign(std::move(task));
}
