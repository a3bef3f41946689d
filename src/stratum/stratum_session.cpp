/*
 * Runs the Stratum v1 conversation with one pool connection as a state machine that does no socket
 * I/O itself. The constructor queues the first request, and each reply or timeout moves the
 * handshake on through configure, subscribe and authorize to running. Received bytes become lines;
 * responses are matched to requests by id at once, while other messages wait in _held until the
 * session is running and are then handled in order. Results pile up as outgoing lines and events,
 * which the owner collects with take_lines and take_events after it has passed in bytes, time or
 * shares.
 */
#include "stratum/stratum_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "base/console.h"
#include "base/log_text.h"
#include "base/text_format.h"
#include "stratum/notify_job.h"
#include "stratum/stratum_messages.h"
#include "stratum/stratum_tags.h"

namespace stratum_v1 {

namespace {

using stratum_tags::tagged;

using nlohmann::json;
using namespace stratum_messages;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds max_reconnect_wait(30);

std::string mask_text(uint32_t mask) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", mask);
    return text;
}

// The pool's words for a rejection: the message of a [code, message, data]
// error, else the error as it came.
std::string rejection_reason(const json& error) {
    if (error.is_array() && error.size() > 1 && error[1].is_string())
        return error[1].get<std::string>();
    return json_for_log(error);
}

// The cast is needed because tolower is undefined for negative values, which a plain char can hold
// for bytes above 127.
std::string lower_case(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "Stale", "Job not found", "Invalid JobID", or code 21 as both servers use it.
bool names_an_old_job(const json& error) {
    // Only a numeric 21 matches here; any other error is judged by its wording, with case ignored.
    if (error.is_array() && !error.empty() && error[0] == 21)
        return true;
    const std::string reason = lower_case(rejection_reason(error));
    return reason.find("stale") != std::string::npos || reason.find("job not found") != std::string::npos ||
           reason.find("invalid jobid") != std::string::npos;
}

}  // namespace

// _next_id is read from _settings because the parameter has been moved from by then, so _settings
// has to be declared before _next_id. With skip_configure the handshake begins at subscribe even
// if version rolling is wanted, and no mask is then granted.
StratumSession::StratumSession(SessionSettings settings, Clock::time_point now)
    : _settings(std::move(settings)), _next_id(_settings.first_request_id) {
    if (_settings.extensions.version_rolling && !_settings.skip_configure)
        start_configure(now);
    else
        start_subscribe(now);
}

int32_t StratumSession::send_request(const char* method, json params) {
    const int32_t id = _next_id++;
    send_line(make_request(id, method, std::move(params)));
    return id;
}

// dump() throws when a string is not valid UTF-8, for instance in a worker name. Nothing is queued
// then, and a handshake step waiting for the reply runs into its deadline.
void StratumSession::send_line(const json& message) {
    std::string line;
    try {
        line = message.dump() + "\n";
    } catch (const json::exception& e) {
        error(tagged(stratum_tags::transmit, std::string("Cannot encode request: ") + e.what()));
        return;
    }
    // Goes through request_for_log rather than printing line, which holds the password in plain
    // text.
    verbose(tagged(stratum_tags::transmit, "Sending: " + request_for_log(message) + "\n"));
    _lines.push_back(std::move(line));
}

void StratumSession::note(SessionEvent::Level level, std::string text) {
    SessionEvent event(SessionEvent::Kind::note);
    event.level = level;
    event.text = std::move(text);
    emit(std::move(event));
}

// Tells the owner, apart from any log line, that the pool sent something unusable.
void StratumSession::refuse_input(std::string what) {
    SessionEvent event(SessionEvent::Kind::refused_input);
    event.text = std::move(what);
    emit(std::move(event));
}

void StratumSession::emit_share(SessionEvent::Kind kind, const Share& share) {
    SessionEvent event(kind);
    event.share = share;
    emit(std::move(event));
}

// Keeps the method name by id so that a later answer is recognised. Nothing waits for that answer,
// and it has no deadline.
void StratumSession::send_optional_request(const char* method, json params) {
    _optional_requests.emplace(send_request(method, std::move(params)), method);
}

// Step, id and deadline change together, so one handshake request at most is awaited at a time.
// The deadline stays finite only as long as an id is awaited, which advance_time relies on.
void StratumSession::await(int32_t id, Step step, Clock::time_point deadline) {
    _step = step;
    _awaited_id = id;
    _awaited_until = deadline;
}

// The far deadline keeps advance_time from firing for the handshake again. Queued lines and events
// stay available, and so do the submits without a verdict.
void StratumSession::end() {
    _step = Step::ended;
    _awaited_id.reset();
    _awaited_until = Clock::time_point::max();
    emit(SessionEvent(SessionEvent::Kind::ended));
}

void StratumSession::start_configure(Clock::time_point now) {
    const int32_t id = send_request("mining.configure", configure_params());
    // The shorter of the two waits applies, since the handshake can go on without an answer to
    // mining.configure.
    await(id, Step::configuring,
          now + std::min<std::chrono::milliseconds>(_settings.reply_wait, configure_reply_wait));
}

void StratumSession::start_subscribe(Clock::time_point now) {
    const int32_t id = send_request("mining.subscribe",
                                    subscribe_params(_settings.resume_session_id));
    await(id, Step::subscribing, now + _settings.reply_wait);
}

void StratumSession::start_authorize(Clock::time_point now) {
    const int32_t id = send_request("mining.authorize",
                                    json::array({_settings.worker_name, _settings.worker_password}));
    await(id, Step::authorizing, now + _settings.reply_wait);
}

// An empty response means the wait ran out. Neither that nor a refusal ends the session: it
// subscribes all the same, and _version_mask stays unset, which makes handle_set_version_mask
// ignore later masks.
void StratumSession::on_configure_reply(const std::optional<json>& response, Clock::time_point now) {
    const char* tag = stratum_tags::configure;
    const std::optional<uint32_t> mask = response ? granted_version_mask(*response) : std::nullopt;
    if (!mask) {
        error(tagged(tag, "No version rolling: " +
                              (response ? json_for_log(*response) : std::string("no reply in time"))));
    } else {
        _version_mask = mask;
        SessionEvent event(SessionEvent::Kind::version_mask);
        event.version_mask = *mask;
        emit(std::move(event));
        verbose(tagged(tag, "Version rolling granted with mask " + mask_text(*mask)));
    }
    start_subscribe(now);
}

// Unlike configure, this step is essential: without extranonce1 and the extranonce2 size no job
// can be built, so silence or an unusable result ends the session.
void StratumSession::on_subscribe_reply(const std::optional<json>& response, Clock::time_point now) {
    const char* tag = stratum_tags::subscribe;
    if (!response) {
        error(tagged(tag, "No response to the subscription"));
        end();
        return;
    }
    verbose(tagged(tag, "Received auth response: " + json_for_log(*response)));
    if (!apply_subscribe_result(*response)) {
        end();
        return;
    }
    if (!_settings.resume_session_id.empty() && _session_id == _settings.resume_session_id)
        verbose(tagged(tag, "Session " + _session_id + " resumed with the same extranonce1"));
    // The optional requests go out ahead of mining.authorize, but it follows at once without
    // waiting for their answers.
    if (_settings.extensions.suggested_difficulty)
        send_optional_request("mining.suggest_difficulty", json::array({*_settings.extensions.suggested_difficulty}));
    if (_settings.extensions.extranonce_subscribe)
        send_optional_request("mining.extranonce.subscribe", json::array());
    start_authorize(now);
}

// Takes extranonce1, the extranonce2 size and the session id, or reports why
// it cannot.
bool StratumSession::apply_subscribe_result(const json& response) {
    std::string problem;
    const std::optional<Subscription> subscription = read_subscription(response, problem);
    if (!subscription) {
        error(tagged(stratum_tags::subscribe, "Unusable subscription: " + problem + ": " +
                                                  quoted_excerpt(json_for_log(response))));
        refuse_input("unusable subscription: " + problem);
        return false;
    }
    verbose(tagged(stratum_tags::subscribe, "Subscribed to channels " + subscription->channels));
    // Reached only when the whole result has been checked, so a refused one leaves all three
    // fields as they were. An id unfit for resuming is stored as empty.
    _xnonce1 = subscription->xnonce1;
    _xnonce2_size = subscription->xnonce2_size;
    _session_id = resumable_session_id(subscription->session_id);
    return true;
}

// A refusal or a timeout is logged and leaves _authorized false, yet the session still becomes
// ready and runs. Held messages are not handled here: receive_line or advance_time does that on
// return, so the ready event comes before the first job event.
void StratumSession::on_authorize_reply(const std::optional<json>& response) {
    const char* tag = stratum_tags::authorize;
    verbose(tagged(tag, "Received auth response: " + json_for_log(response.value_or(json()))));
    _authorized = response && member(*response, "result") == true;
    if (!_authorized)
        error(tagged(tag, "Authorization refused or unanswered: " + json_for_log(response.value_or(json()))));
    _step = Step::running;
    _awaited_id.reset();
    _awaited_until = Clock::time_point::max();
    emit(SessionEvent(SessionEvent::Kind::ready));
}

// One chunk may complete several lines or none. They are handled in order of arrival, and overlong
// lines are reported after them, one error for each.
void StratumSession::receive_bytes(std::string_view bytes, Clock::time_point now) {
    const LineFramer::Framed framed = _framer.push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    for (const std::string& line : framed.lines)
        receive_line(line, now);
    for (size_t i = 0; i < framed.lines_skipped; ++i)
        error(tagged(stratum_tags::receive, "Receive buffer full: skipping a line longer than " +
                                                std::to_string(LineFramer::max_line_length) + " bytes"));
}

void StratumSession::receive_line(const std::string& line, Clock::time_point now) {
    // A line earlier in the same chunk may have ended the session; the rest of the chunk is then
    // dropped.
    if (_step == Step::ended)
        return;
    sort_line(line, now);
    // Tested after sorting because the line may have been the authorize reply that started the
    // running state. In that state a new message is held and then handled straight away.
    if (_step == Step::running)
        dispatch_messages(now);
}

void StratumSession::sort_line(const std::string& line, Clock::time_point now) {
    try {
        // Parsing is set to throw and to reject comments. The catch below also covers
        // handle_response, so a json exception raised by a reply costs that line and not the
        // session.
        json value = json::parse(line, nullptr, true, false);
        if (is_response(value)) {
            handle_response(value, now);
            return;
        }
        verbose(tagged(stratum_tags::receive, "Received server->client message: " + json_for_log(value) +
                                                  " (" + std::to_string(_held.size()) +
                                                  " messages in queue)"));
        hold(std::move(value));
    } catch (const json::exception& e) {
        // Both may carry the pool's raw bytes: never let them reach the terminal.
        error(tagged(stratum_tags::receive, "JSON exception: " + printable_excerpt(e.what(), 1024)));
        error("\t" + printable_excerpt(line, 1024));
    }
}

void StratumSession::hold(json message) {
    // While running, the queue is emptied after each line, so this limit matters only during the
    // handshake. The newest messages are kept, as a later job or difficulty counts for more than
    // an early one.
    if (_held.size() == max_held_messages) {
        _held.pop_front();
        // Counts each drop but reports only the first, so a talkative pool cannot fill the log.
        if (_held_dropped++ == 0)
            error(tagged(stratum_tags::receive, "Over " + std::to_string(max_held_messages) +
                                                    " messages before the handshake ended; dropping "
                                                    "the oldest"));
    }
    _held.push_back(std::move(message));
}

void StratumSession::handle_response(const json& response, Clock::time_point now) {
    verbose(tagged(stratum_tags::receive, "Received server->client response " +
                                              json_for_log(response["id"]) + ": " + json_for_log(response)));
    const std::optional<int32_t> id = response_id(response["id"]);
    if (!id) {
        error(tagged(stratum_tags::receive, "Response id " + json_for_log(response["id"]) +
                                                " is not one of ours; dropped"));
        return;
    }
    // take() removes the share, so a second answer to the same submit finds no entry and ends up
    // as unmatched below.
    if (const std::optional<Share> submitted = _submits.take(*id)) {
        record_verdict(*id, *submitted, response, now);
    } else if (_awaited_id == id) {
        // Cleared before the handler runs, because the handler may send the next request and store
        // its id here. Clearing it afterwards would lose that id, and the next reply would be
        // dropped.
        _awaited_id.reset();
        if (_step == Step::configuring)
            on_configure_reply(response, now);
        else if (_step == Step::subscribing)
            on_subscribe_reply(response, now);
        else
            on_authorize_reply(response);
    } else if (_optional_requests.count(*id) != 0) {
        note_optional_reply(*id, response);
    } else {
        error(tagged(stratum_tags::receive, "No request is waiting for response " + std::to_string(*id) +
                                                "; dropped"));
    }
}

void StratumSession::record_verdict(int32_t id, const Share& share, const json& response, Clock::time_point now) {
    // Only a literal true counts as accepted; a missing result, null or the number 1 is a
    // rejection.
    const bool accepted = member(response, "result") == true;
    const json error = member(response, "error");
    const bool stale = !accepted && crossed_a_new_block(share, error, now);
    SessionEvent event(stale ? SessionEvent::Kind::stale_verdict : SessionEvent::Kind::verdict);
    event.share = share;
    event.request_id = id;
    event.accepted = accepted;
    event.reason = accepted ? "" : rejection_reason(error);
    event.text = json_for_log(error);
    emit(std::move(event));
}

bool StratumSession::crossed_a_new_block(const Share& share, const json& error, Clock::time_point now) const {
    // Both must hold. A pool calling a share stale although its job was not recently replaced
    // gives an ordinary rejection, and so does another reason given for a replaced job.
    return _jobs.replaced_recently(share.job_id, now) && names_an_old_job(error);
}

// Pools may answer an optional request late, refuse it or never answer; only
// a refusal is worth a line.
void StratumSession::note_optional_reply(int32_t id, const json& response) {
    // The caller has checked that the id is present; otherwise [] would add an empty entry. The
    // name is copied because erase destroys the stored one.
    const std::string method = _optional_requests[id];
    _optional_requests.erase(id);
    if (!member(response, "error").is_null())
        error(tagged(stratum_tags::receive, "The pool refused " + method + ": " +
                                                json_for_log(member(response, "error"))));
}

void StratumSession::submit(const Share& share, Clock::time_point now, bool again) {
    // A share for a replaced job is reported back instead of sent. It uses up no request id and no
    // verdict will follow.
    if (_jobs.replaced_at(share.job_id)) {
        emit_share(SessionEvent::Kind::share_not_sent_stale, share);
        return;
    }
    const int32_t id = _next_id++;
    // From here the share is held under its id until handle_response takes it for a verdict or
    // expire_submits gives it up.
    _submits.add(id, share, now);
    send_line(make_request(id, "mining.submit", submit_params(_settings.worker_name, share)));
    SessionEvent event(SessionEvent::Kind::share_sent);
    event.share = share;
    event.again = again;
    emit(std::move(event));
}

// Treats a passed deadline as an empty reply to the awaited step. Configure then goes on to
// subscribe without version rolling, subscribe ends the session, and authorize lets it run
// unauthorized. Submits are checked for expiry in every step, even after the end.
void StratumSession::advance_time(Clock::time_point now) {
    if (_step != Step::ended && now >= _awaited_until) {
        // Emptied first, since the handlers below may store the id of the next request. given_up
        // holds a value in the configuring step because a finite deadline implies an awaited id.
        const std::optional<int32_t> given_up = std::exchange(_awaited_id, std::nullopt);
        if (_step == Step::configuring) {
            // A late answer is then taken as an optional reply.
            _optional_requests.emplace(*given_up, "mining.configure");
            on_configure_reply(std::nullopt, now);
        } else if (_step == Step::subscribing) {
            on_subscribe_reply(std::nullopt, now);
        } else if (_step == Step::authorizing) {
            on_authorize_reply(std::nullopt);
        }
        // Messages held during the handshake would otherwise wait until the pool sent another
        // line.
        if (_step == Step::running)
            dispatch_messages(now);
    }
    expire_submits(now);
}

// Reports all shares that expired by now in a single event, and none when nothing expired.
void StratumSession::expire_submits(Clock::time_point now) {
    SessionEvent event(SessionEvent::Kind::unanswered);
    event.shares = _submits.take_expired(now);
    if (!event.shares.empty())
        emit(std::move(event));
}

// The earlier of the handshake deadline and the next submit expiry. With no handshake request
// awaited the first is time_point::max(), so the submits alone decide.
StratumSession::Clock::time_point StratumSession::deadline() const {
    return std::min(_awaited_until, _submits.next_expiry());
}

// Hands over the queue and leaves it empty, so each line is given out once; take_events does the
// same for events.
std::vector<std::string> StratumSession::take_lines() { return std::exchange(_lines, {}); }

std::vector<SessionEvent> StratumSession::take_events() { return std::exchange(_events, {}); }

std::vector<Share> StratumSession::unanswered_shares() const { return _submits.shares(); }

// Each message leaves the queue before it is handled: handling may end the
// session.
void StratumSession::dispatch_messages(Clock::time_point now) {
    // A reconnect request sets the step to ended, and the messages queued behind it are then left
    // unhandled.
    while (!_held.empty() && _step == Step::running) {
        const json message = std::move(_held.front());
        _held.pop_front();
        handle_message(message, now);
    }
}

// A non-null id is looked at first and makes the message a request whatever its method. Input that
// is not an object has a null method here and falls through to the last branch.
void StratumSession::handle_message(const json& message, Clock::time_point now) {
    const json method = member(message, "method");
    // Some pools send client.reconnect as a notification, without an id.
    if (message.is_object() && message.contains("id") && !message["id"].is_null())
        handle_pool_request(message);
    else if (method == "client.reconnect")
        handle_reconnect_request(nullptr, member(message, "params"));
    else if (method == "mining.notify")
        handle_notify(message, now);
    else if (method == "mining.set_difficulty")
        handle_set_difficulty(message);
    else if (method == "mining.set_extranonce")
        handle_set_extranonce(message);
    else if (method == "mining.set_version_mask")
        handle_set_version_mask(message);
    else
        error(tagged(stratum_tags::loop, "Unexpected message from server: " + json_for_log(message)));
}

// A notification gets no answer.
void StratumSession::reply(const json& id, const json& result, const json& error) {
    if (!id.is_null())
        send_line(make_reply(id, result, error));
}

void StratumSession::handle_pool_request(const json& request) {
    const char* tag = stratum_tags::loop;
    const json& id = request["id"];
    // [] is valid on this const object because is_response has already taken every message that
    // has an id but no method.
    const json& method = request["method"];
    const json params = request.contains("params") ? request["params"] : json::array();
    if (method == "client.get_version") {
        reply(id, client_identification);
    } else if (method == "mining.ping") {
        reply(id, "pong");
    } else if (method == "client.show_message") {
        // Takes the first element of an array, or the whole params when they are a bare string or
        // an empty array.
        const json text = params.is_array() && !params.empty() ? params[0] : params;
        note(SessionEvent::Level::event, tagged(tag, "Message from pool: " + quoted_excerpt(text_of(text), 512)));
        reply(id, true);
    } else if (method == "client.reconnect") {
        handle_reconnect_request(id, params);
    } else {
        error(tagged(tag, "Unsupported request from pool: " + quoted_excerpt(json_for_log(request))));
        reply(id, nullptr, json::array({20, "unsupported method", nullptr}));
    }
}

// Honoured only towards the pool we were given: the port may change, the host
// may not. Empty params mean the same host and port.
void StratumSession::handle_reconnect_request(const json& id, const json& params) {
    const char* tag = stratum_tags::loop;
    // Each missing parameter falls back to its default: our host, our port and no wait. An empty
    // host string also means the same host, whereas an empty port string is refused below.
    const json host = params.is_array() && params.size() > 0 ? params[0] : json(_settings.host);
    const json port = params.is_array() && params.size() > 1 ? params[1] : json(_settings.port);
    const json wait = params.is_array() && params.size() > 2 ? params[2] : json(0);

    const bool same_host =
        host.is_string() && (host.get_ref<const std::string&>().empty() || host == _settings.host);
    if (!same_host) {
        error(tagged(tag, "Refused client.reconnect to another host: " + quoted_excerpt(text_of(host))));
        reply(id, nullptr, json::array({20, "reconnect to another host refused", nullptr}));
        return;
    }
    const std::string port_text = text_of(port);
    char* end_of_number = nullptr;
    const long new_port = std::strtol(port_text.c_str(), &end_of_number, 10);
    // The number must use up the whole text, so 3333 and "3333" pass while "3333x" does not. A
    // value too big for long comes back as the largest or smallest long and fails the range test.
    if (port_text.empty() || *end_of_number != '\0' || new_port < 1 || new_port > 65535) {
        error(tagged(tag, "Refused client.reconnect to port " + quoted_excerpt(port_text)));
        reply(id, nullptr, json::array({20, "bad port", nullptr}));
        return;
    }
    const double wait_seconds = wait.is_number() && wait.get<double>() > 0 ? wait.get<double>() : 0.0;
    // Limited to 3600 before the cast, because converting a double too large for int64_t is
    // undefined. Fractions are cut off: 5.7 gives 5 s, and 7200 becomes 3600 and then 30 s.
    const auto delay = std::min(std::chrono::seconds(int64_t(std::min(wait_seconds, 3600.0))), max_reconnect_wait);
    error(tagged(tag, "Pool asked to reconnect to " + _settings.host + ":" + std::to_string(new_port) +
                          " in " + std::to_string(delay.count()) + " s"));
    reply(id, true);
    SessionEvent event(SessionEvent::Kind::reconnect);
    event.port = uint16_t(new_port);
    event.delay = delay;
    emit(std::move(event));
    // Set directly rather than through end(), so the owner gets the reconnect event without an
    // ended event after it. The acknowledgement is already among the outgoing lines and still has
    // to be collected.
    _step = Step::ended;
}

// The job's own construction lines become notes like every other line; the
// capture dies here, so the job is left to whoever publishes it to point at
// a console.
std::optional<MiningWork> StratumSession::parse_job(const json& params) {
    std::ostringstream lines;
    const Console capture(lines, lines, false, false);
    std::optional<MiningWork> job = job_from_notify(params, _xnonce1, _xnonce2_size, &capture);
    if (job)
        job->report_to(nullptr);
    // Runs for an unusable job too, so whatever was written while reading it still reaches the
    // log.
    std::istringstream captured(lines.str());
    for (std::string line; std::getline(captured, line);)
        verbose(line);
    return job;
}

void StratumSession::handle_notify(const json& message, Clock::time_point now) {
    verbose(tagged(stratum_tags::loop, "Received mining.notify (" + std::to_string(_jobs.any_live() ? 1 : 0) +
                                           " work already in queue)"));
    const std::optional<MiningWork> job = parse_job(member(message, "params"));
    if (!job) {
        refuse_input("unusable mining.notify");
        return;
    }
    // Registered before the job event goes out, so that submit can recognise shares of jobs this
    // one replaces. An unusable notify returns earlier and leaves the known jobs as they were.
    _jobs.add(job->get_job_id(), job->get_clean_jobs(), now);
    SessionEvent event(SessionEvent::Kind::job);
    event.job = *job;
    emit(std::move(event));
}

void StratumSession::handle_set_difficulty(const json& message) {
    const json params = member(message, "params");
    // Missing or empty params become null, which judge_difficulty rejects as not_positive_finite.
    // A refused value produces no difficulty event, so the previous difficulty stays in force for
    // the owner.
    const json value = params.is_array() && !params.empty() ? params[0] : json();
    const DifficultyVerdict verdict = judge_difficulty(value);
    if (verdict == DifficultyVerdict::not_positive_finite) {
        error(tagged(stratum_tags::loop, "Ignoring mining.set_difficulty without a positive finite "
                                         "difficulty: " + quoted_excerpt(json_for_log(message))));
        refuse_input("mining.set_difficulty without a positive finite difficulty");
        return;
    }
    if (verdict == DifficultyVerdict::below_floor) {
        error(tagged(stratum_tags::loop, "Ignoring mining.set_difficulty below 2^-32, where every "
                                         "hash is a share: " + quoted_excerpt(json_for_log(message))));
        refuse_input("mining.set_difficulty below 2^-32");
        return;
    }
    const double difficulty = value.get<double>();
    SessionEvent event(SessionEvent::Kind::difficulty);
    event.difficulty = difficulty;
    emit(std::move(event));
    verbose(tagged(stratum_tags::loop, "Received mining.set_difficulty updated to " +
                                           number_text(difficulty, 6)));
}

// Applies to the jobs that follow; a job already published keeps the
// extranonce1 it was built with.
void StratumSession::handle_set_extranonce(const json& message) {
    std::string problem;
    const std::optional<Subscription> extranonce = read_set_extranonce(member(message, "params"), problem);
    if (!extranonce) {
        error(tagged(stratum_tags::loop, "Refused mining.set_extranonce: " + problem + ": " +
                                             quoted_excerpt(json_for_log(message))));
        return;
    }
    // Both values change together and only after the pair has passed its check; a refused message
    // keeps the old pair. parse_job reads them at the next mining.notify.
    _xnonce1 = extranonce->xnonce1;
    _xnonce2_size = extranonce->xnonce2_size;
    verbose(tagged(stratum_tags::loop, "Received mining.set_extranonce: extranonce1 " + _xnonce1 +
                                           ", extranonce2 size " + std::to_string(_xnonce2_size) +
                                           " for the jobs that follow"));
}

void StratumSession::handle_set_version_mask(const json& message) {
    const json params = member(message, "params");
    const std::optional<uint32_t> mask = read_version_mask(params.is_array() && !params.empty() ? params[0] : json());
    if (!_version_mask || !mask) {
        error(tagged(stratum_tags::loop, std::string("Ignoring mining.set_version_mask ") +
                                             (_version_mask ? "without a hex mask: "
                                                            : "while version rolling is not granted: ") +
                                             quoted_excerpt(json_for_log(message))));
        return;
    }
    // Limited to the bits that were asked for, so ffffffff becomes 1fffe000. Unlike in
    // granted_version_mask, a result of 0 is taken and passed on; _version_mask still holds a
    // value then, so a later message can widen it again.
    _version_mask = *mask & requested_version_mask;
    SessionEvent event(SessionEvent::Kind::version_mask);
    event.version_mask = *_version_mask;
    emit(std::move(event));
    verbose(tagged(stratum_tags::loop, "Received mining.set_version_mask updated to " +
                                           mask_text(*_version_mask)));
}

}  // namespace stratum_v1
