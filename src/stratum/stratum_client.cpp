#include "stratum/stratum_client.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "base/log_text.h"
#include "stratum/stratum_messages.h"
#include "stratum/stratum_tags.h"
#include "work/mining_work.h"

namespace stratum_v1 {

namespace {

using nlohmann::json;
using namespace stratum_messages;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds max_reconnect_wait(30);

std::string tagged(const char* tag, const std::string& text) { return std::string(tag) + " " + text; }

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

std::chrono::milliseconds until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

StratumClient::StratumClient(const std::string& worker_name, const std::string& worker_password, CurrentWork& work,
                             ShareOutbox& outbox, SessionExtensions extensions)
    : _worker_name(worker_name),
      _worker_password(worker_password),
      _work(work),
      _outbox(outbox),
      _extensions(extensions),
      _console(&Console::unquiet()) {}

void StratumClient::report_to(const Console& console, MinerStats& stats, const StopRequest& stop) {
    _console = &console;
    _stats = &stats;
    _stop = &stop;
    _work.report_to(console);
}

bool StratumClient::connect_to(const PoolUrl& pool) {
    _pool = pool;
    _host = pool.host;
    _port = pool.port;
    drop_connection();
    if (!_socket.connect(pool, _connection_settings, _pool_timeout))
        return false;
    _connected = true;
    ++_connection;
    _last_received = Clock::now();
    return true;
}

// A client.reconnect may have moved the port.
bool StratumClient::reconnect() {
    PoolUrl pool = _pool;
    pool.port = _port;
    return connect_to(pool);
}

void StratumClient::use_pools(PoolRotation& rotation, const ConnectionSettings& settings) {
    _rotation = &rotation;
    _connection_settings = settings;
    enter_current_pool();
}

// Nothing of the pool left behind goes with the session: its work, its
// session id, its credentials.
void StratumClient::enter_current_pool() {
    const PoolEntry& entry = _rotation->current_pool();
    ++_pool_switches;
    drop_connection();
    _pool = entry.url;
    _host = entry.url.host;
    _port = entry.url.port;
    _worker_name = entry.user;
    _worker_password = entry.password;
    _session_id.clear();
    _configure_refused = false;
    drop_candidates("the miner moved to another pool");
}

bool StratumClient::open_session() {
    if (reconnect() && start_session()) {
        if (_rotation)
            _rotation->record_success();
        return true;
    }
    if (_rotation && _rotation->record_failure(Clock::now())) {
        log_line(std::cout, tagged(stratum_tags::client, switching_line(*_rotation)));
        _stats->pool_switched(_rotation->current(), _rotation->current_pool().address);
        enter_current_pool();
    }
    return false;
}

// A preferred pool is tried on a connection of its own, so the backup keeps
// its session until the preferred one has subscribed and authorized.
void StratumClient::fail_back_if_due() {
    if (!_rotation)
        return;
    for (const size_t index : _rotation->take_failback_candidates(Clock::now())) {
        if (!pool_takes_session(index))
            continue;
        _rotation->switch_to(index, Clock::now());
        log_line(std::cout, tagged(stratum_tags::client, switching_line(*_rotation)));
        _stats->pool_switched(_rotation->current(), _rotation->current_pool().address);
        enter_current_pool();
        open_session();
        return;
    }
}

bool StratumClient::pool_takes_session(size_t index) {
    const PoolEntry& entry = _rotation->pool(index);
    log_line(std::cout, tagged(stratum_tags::client, "Trying pool " + std::to_string(index + 1) + " again: " +
                                                         entry.address));
    CurrentWork scratch_work;
    ShareOutbox scratch_outbox;
    StratumClient trial(entry.user, entry.password, scratch_work, scratch_outbox, _extensions);
    trial._connection_settings = _connection_settings;
    trial.set_pool_timeout(_pool_timeout);
    return trial.connect_to(entry.url) && trial.start_session() && trial.is_authorized();
}

bool StratumClient::start_session() {
    if (_extensions.version_rolling && !_configure_refused && !mining_configure())
        return false;
    if (!mining_subscribe())
        return false;
    if (_extensions.suggested_difficulty)
        send_optional_request(stratum_tags::subscribe, "mining.suggest_difficulty",
                              json::array({*_extensions.suggested_difficulty}));
    if (_extensions.extranonce_subscribe)
        send_optional_request(stratum_tags::subscribe, "mining.extranonce.subscribe", json::array());
    mining_authorize();
    if (_connected) {
        _stats->pool_connected(_host + ":" + std::to_string(_port));
        if (_console->quiet())
            _console->event(tagged(stratum_tags::client, "Connected to the pool at " + _host + ":" +
                                                             std::to_string(_port)));
    }
    return _connected;
}

// Forgets the connection and everything that belonged to it: a partial line,
// unanswered requests, the granted version mask and its job.
void StratumClient::drop_connection() {
    _socket.close();
    _connected = false;
    _stats->pool_disconnected();
    _authorized = false;
    _framer.reset();
    _responses.clear();
    _optional_requests.clear();
    _messages = {};
    if (!_pending_submits.empty())
        _console->error(tagged(stratum_tags::client, std::to_string(_pending_submits.size()) +
                                                            " submitted shares were not answered before the "
                                                            "connection ended"));
    keep_unanswered_candidates();
    _pending_submits.clear();
    _version_mask.reset();
    _work.clear_job();
    _work.set_version_mask(0);
}

bool StratumClient::recv_once() {
    if (!_connected)
        return false;
    uint8_t buffer[16384];
    const PoolSocket::Received received = _socket.receive(buffer, sizeof buffer);
    if (received.closed) {
        _console->error(tagged(stratum_tags::receive, "Connection closed"));
        drop_connection();
        return false;
    }
    if (received.timed_out) {
        report_silence();
        return false;
    }
    if (!received.error.empty()) {
        _console->error(tagged(stratum_tags::receive, "Connection error: " + received.error));
        drop_connection();
        return false;
    }
    _last_received = Clock::now();
    receive_bytes(buffer, received.bytes);
    return true;
}

void StratumClient::report_silence() {
    _console->error(tagged(stratum_tags::receive, "No data from the pool for " +
                                                          default_float_text(double(_pool_timeout.count()) / 1000) +
                                                          " s; the connection is dead"));
    drop_connection();
}

void StratumClient::receive_bytes(const uint8_t* data, size_t len) {
    const LineFramer::Framed framed = _framer.push(data, len);
    for (const std::string& line : framed.lines)
        sort_line(line);
    for (size_t i = 0; i < framed.lines_skipped; ++i)
        _console->error(tagged(stratum_tags::receive, "Receive buffer full: skipping a line longer than " +
                                                              std::to_string(LineFramer::max_line_length) + " bytes"));
}

void StratumClient::sort_line(const std::string& line) {
    try {
        json value = json::parse(line, nullptr, true, false);
        if (is_response(value)) {
            handle_response(value);
            return;
        }
        _console->verbose(tagged(stratum_tags::receive, "Received server->client message: " + json_for_log(value) +
                                                              " (" + std::to_string(_messages.size()) +
                                                              " messages in queue)"));
        _messages.push(std::move(value));
    } catch (const json::exception& e) {
        // Both may carry the pool's raw bytes: never let them reach the terminal.
        _console->error(tagged(stratum_tags::receive, "JSON exception: " + printable_excerpt(e.what(), 1024)));
        _console->error("\t" + printable_excerpt(line, 1024));
    }
}

void StratumClient::handle_response(const json& response) {
    _console->verbose(tagged(stratum_tags::receive, "Received server->client response " +
                                                          json_for_log(response["id"]) + ": " +
                                                          json_for_log(response)));
    const std::optional<int32_t> id = response_id(response["id"]);
    if (!id) {
        _console->error(tagged(stratum_tags::receive, "Response id " + json_for_log(response["id"]) +
                                                              " is not one of ours; dropped"));
        return;
    }
    if (auto submitted = _pending_submits.extract(*id))
        record_verdict(*id, submitted.mapped(), response);
    else if (_awaited_id == id)
        _responses.emplace(*id, response);
    else if (_optional_requests.count(*id) != 0)
        note_optional_reply(*id, response);
    else
        _console->error(tagged(stratum_tags::receive, "No request is waiting for response " +
                                                              std::to_string(*id) + "; dropped"));
}

// Quiet, one "[share]" line per verdict; otherwise the request's own line.
void StratumClient::record_verdict(int32_t id, const Share& share, const json& response) {
    const bool accepted = member(response, "result") == true;
    const json error = member(response, "error");
    const ShareVerdict verdict =
        _stats->record_verdict(accepted, share.difficulty, share.job_id, accepted ? "" : rejection_reason(error));
    if (!share.block_hash.empty())
        _stats->count_block(accepted ? BlockEvent::accepted : BlockEvent::rejected);
    if (_console->quiet())
        _console->share_verdict(verdict);
    else if (accepted)
        _console->verbose(tagged(stratum_tags::receive, "Share accepted (request " + std::to_string(id) + ")"));
    else
        _console->error(tagged(stratum_tags::receive, "Share rejected (request " + std::to_string(id) +
                                                          "): " + json_for_log(error)));
}

// Pools may answer an optional request late, refuse it or never answer; only
// a refusal is worth a line.
void StratumClient::note_optional_reply(int32_t id, const json& response) {
    const std::string method = _optional_requests[id];
    _optional_requests.erase(id);
    if (!member(response, "error").is_null())
        _console->error(tagged(stratum_tags::receive, "The pool refused " + method + ": " +
                                                              json_for_log(member(response, "error"))));
}

bool StratumClient::transmit(const json& request) {
    std::string line;
    try {
        line = request.dump() + "\n";
    } catch (const json::exception& e) {
        _console->error(tagged(stratum_tags::transmit, std::string("Cannot encode request: ") + e.what()));
        return false;
    }
    if (!_connected)
        return false;
    _console->verbose(tagged(stratum_tags::transmit, "Sending: " + request_for_log(request) + "\n"));
    if (_socket.send_all(line))
        return true;
    _console->error(tagged(stratum_tags::transmit, "The pool did not take the whole line in time; "
                                                       "dropping the connection"));
    drop_connection();
    return false;
}

bool StratumClient::socket_is_open(const char* tag) const {
    if (_connected)
        return true;
    _console->error(std::string(tag) + " _sock not valid");
    return false;
}

// The common start of every request: the request's id once sent.
std::optional<int32_t> StratumClient::send_request(const char* tag, const char* method, json params) {
    if (!socket_is_open(tag))
        return std::nullopt;
    const int32_t id = take_request_id();
    if (!transmit(make_request(id, method, std::move(params))))
        return std::nullopt;
    return id;
}

void StratumClient::send_optional_request(const char* tag, const char* method, json params) {
    if (const std::optional<int32_t> id = send_request(tag, method, std::move(params)))
        _optional_requests.emplace(*id, method);
}

std::chrono::milliseconds StratumClient::reply_wait() const {
    return std::min<std::chrono::milliseconds>(_pool_timeout, max_reply_wait);
}

bool StratumClient::wait_readable(std::chrono::milliseconds wait) {
    if (_socket.has_buffered_input())
        return true;
    pollfd ready{_socket.fd(), POLLIN, 0};
    return poll(&ready, 1, int(wait.count())) > 0;
}

// Receives until the response arrives, however many pieces it comes in, until
// the wait is over or the connection is gone.
std::optional<json> StratumClient::wait_for_response(int32_t id, std::chrono::milliseconds wait) {
    const Clock::time_point deadline = Clock::now() + wait;
    _awaited_id = id;
    // In slices, so that a stop is not kept waiting for a silent pool.
    const std::chrono::milliseconds slice(200);
    while (_connected && !_responses.count(id) && !stop_requested()) {
        const std::chrono::milliseconds remaining = until(deadline);
        if (remaining.count() == 0) {
            if (Clock::now() - _last_received >= _pool_timeout)
                report_silence();
            break;
        }
        if (wait_readable(std::min(remaining, slice)))
            recv_once();
    }
    _awaited_id.reset();
    const auto found = _responses.find(id);
    if (found == _responses.end())
        return std::nullopt;
    json response = std::move(found->second);
    _responses.erase(found);
    return response;
}

bool StratumClient::mining_configure() {
    const char* tag = stratum_tags::configure;
    const std::optional<int32_t> id = send_request(tag, "mining.configure", configure_params());
    if (!id)
        return false;
    const std::optional<json> response = wait_for_response(*id, std::min(reply_wait(),
                                                                         std::chrono::milliseconds(configure_reply_wait)));
    if (!_connected) {
        _console->error(tagged(tag, "The pool closed the connection on mining.configure; reconnecting "
                                        "without version rolling"));
        _configure_refused = true;
        return false;
    }
    if (!response)
        _optional_requests.emplace(*id, "mining.configure");
    apply_configure_result(response);
    return true;
}

void StratumClient::apply_configure_result(const std::optional<json>& response) {
    const char* tag = stratum_tags::configure;
    const std::optional<uint32_t> mask = response ? granted_version_mask(*response) : std::nullopt;
    if (!mask) {
        _console->error(tagged(tag, "No version rolling: " +
                                            (response ? json_for_log(*response) : std::string("no reply in time"))));
        return;
    }
    _version_mask = mask;
    _work.set_version_mask(*mask);
    _console->verbose(tagged(tag, "Version rolling granted with mask " + mask_text(*mask)));
}

bool StratumClient::mining_subscribe() {
    const char* tag = stratum_tags::subscribe;
    const std::string resumed_session = _session_id;
    const std::string earlier_xnonce1 = _xnonce1;
    const std::optional<int32_t> id = send_request(tag, "mining.subscribe", subscribe_params(resumed_session));
    if (!id)
        return false;
    const std::optional<json> response = wait_for_response(*id, reply_wait());
    if (!response) {
        _console->error(tagged(tag, "No response to the subscription"));
        drop_connection();
        return false;
    }
    _console->verbose(tagged(tag, "Received auth response: " + json_for_log(*response)));
    if (!apply_subscribe_result(*response)) {
        drop_connection();
        return false;
    }
    if (!resumed_session.empty() && _xnonce1 == earlier_xnonce1)
        _console->verbose(tagged(tag, "Session " + resumed_session + " resumed with the same extranonce1"));
    if (_xnonce1 != _candidates_xnonce1)
        drop_candidates("the pool gave another extranonce1");
    return true;
}

// Takes extranonce1, the extranonce2 size and the session id, or reports why
// it cannot.
bool StratumClient::apply_subscribe_result(const json& response) {
    std::string problem;
    const std::optional<Subscription> subscription = read_subscription(response, problem);
    if (!subscription) {
        _console->error(tagged(stratum_tags::subscribe, "Unusable subscription: " + problem + ": " +
                                                                quoted_excerpt(json_for_log(response))));
        _stats->input_refused("unusable subscription: " + problem);
        return false;
    }
    _console->verbose(tagged(stratum_tags::subscribe, "Subscribed to channels " + subscription->channels));
    _xnonce1 = subscription->xnonce1;
    _xnonce2_size = subscription->xnonce2_size;
    _session_id = resumable_session_id(subscription->session_id);
    return true;
}

bool StratumClient::mining_authorize() {
    const char* tag = stratum_tags::authorize;
    const std::optional<int32_t> id =
        send_request(tag, "mining.authorize", json::array({_worker_name, _worker_password}));
    if (!id)
        return false;
    const std::optional<json> response = wait_for_response(*id, reply_wait());
    _console->verbose(tagged(tag, "Received auth response: " + json_for_log(response.value_or(json()))));
    _authorized = response && member(*response, "result") == true;
    if (!_authorized)
        _console->error(tagged(tag, "Authorization refused or unanswered: " +
                                            json_for_log(response.value_or(json()))));
    return true;
}

void StratumClient::send_shares() {
    const std::vector<Share> shares = _outbox.take();
    for (const Share& share : shares) {
        note_block_candidate(share);
        if (!send_share(share))
            break;
    }
    report_held_back_shares();
}

void StratumClient::note_block_candidate(const Share& share) {
    if (share.block_hash.empty())
        return;
    _stats->count_block(BlockEvent::found);
    _console->event(tagged(stratum_tags::submit, "Block candidate " + share.block_hash + " in job " +
                                                     quoted_excerpt(share.job_id)));
}

void StratumClient::keep_unanswered_candidates() {
    for (const auto& [id, share] : _pending_submits) {
        if (share.block_hash.empty())
            continue;
        if (_candidates_sent_again.count(share.block_hash) != 0) {
            _stats->count_block(BlockEvent::stale);
            _console->error(tagged(stratum_tags::client, "Block candidate " + share.block_hash +
                                                             " unanswered twice; not sent again"));
            continue;
        }
        _unanswered_candidates.push_back(share);
        _candidates_xnonce1 = _xnonce1;
        _console->error(tagged(stratum_tags::client, "Block candidate " + share.block_hash +
                                                         " kept: sent again if the session resumes with its job"));
    }
}

// Once only: the pool may have taken it before the connection went.
void StratumClient::resend_candidates(const std::string& newest_job_id) {
    std::vector<Share> candidates = std::exchange(_unanswered_candidates, {});
    for (Share& share : candidates) {
        if (share.job_id != newest_job_id) {
            _console->error(tagged(stratum_tags::submit, "Block candidate " + share.block_hash +
                                                             " not sent again: its job is no longer the newest"));
            _stats->count_block(BlockEvent::stale);
            continue;
        }
        share.connection = _connection;
        _candidates_sent_again.insert(share.block_hash);
        _console->event(tagged(stratum_tags::submit, "Block candidate " + share.block_hash +
                                                         " sent again on the resumed session"));
        send_share(share, true);
    }
}

void StratumClient::drop_candidates(const std::string& why) {
    for (const Share& share : std::exchange(_unanswered_candidates, {})) {
        _stats->count_block(BlockEvent::stale);
        _console->error(tagged(stratum_tags::submit, "Block candidate " + share.block_hash + " not sent again: " +
                                                         why));
    }
}

// A share of a job taken in an earlier connection is never sent: its
// extranonce1 is no longer ours. False once there is no connection to send on:
// the shares after it cannot go out either.
bool StratumClient::send_share(const Share& share, bool again) {
    const char* tag = stratum_tags::submit;
    if (share.connection != _connection) {
        _stats->share_stale();
        _console->error(tagged(tag, "Share of a job from an earlier connection not sent"));
        return true;
    }
    if (!socket_is_open(tag))
        return false;
    if (!_rate_limit.allow(Clock::now()))
        return true;
    const int32_t id = take_request_id();
    // Registered before sending: the verdict may come back at once.
    _pending_submits.emplace(id, share);
    if (!transmit(make_request(id, "mining.submit", submit_params(_worker_name, share))))
        return false;
    if (!again) {
        _stats->share_sent();
        if (!share.block_hash.empty())
            _stats->count_block(BlockEvent::submitted);
    }
    _console->verbose(tagged(tag, "Submitted share"));
    return true;
}

void StratumClient::report_held_back_shares() {
    if (const std::optional<uint64_t> held_back = _rate_limit.due_report(Clock::now()))
        _console->error(tagged(stratum_tags::submit,
                                   std::to_string(*held_back) + " shares not sent: over " +
                                       std::to_string(int(ShareRateLimit::shares_per_second)) + " a second"));
}

// Each message leaves the queue before it is handled: handling may drop the
// connection, which empties the queue.
void StratumClient::dispatch_messages() {
    while (!_messages.empty()) {
        const json message = std::move(_messages.front());
        _messages.pop();
        const json method = member(message, "method");
        if (message.is_object() && message.contains("id") && !message["id"].is_null())
            handle_pool_request(message);
        else if (method == "mining.notify")
            handle_notify(message);
        else if (method == "mining.set_difficulty")
            handle_set_difficulty(message);
        else if (method == "mining.set_extranonce")
            handle_set_extranonce(message);
        else if (method == "mining.set_version_mask")
            handle_set_version_mask(message);
        else
            _console->error(tagged(stratum_tags::loop, "Unexpected message from server: " + json_for_log(message)));
    }
}

void StratumClient::reply(const json& id, const json& result, const json& error) {
    transmit(make_reply(id, result, error));
}

void StratumClient::handle_pool_request(const json& request) {
    const char* tag = stratum_tags::loop;
    const json& id = request["id"];
    const json& method = request["method"];
    const json params = request.contains("params") ? request["params"] : json::array();
    if (method == "client.get_version") {
        reply(id, client_identification);
    } else if (method == "mining.ping") {
        reply(id, "pong");
    } else if (method == "client.show_message") {
        const json text = params.is_array() && !params.empty() ? params[0] : params;
        _console->event(tagged(tag, "Message from pool: " + quoted_excerpt(text_of(text), 512)));
        reply(id, true);
    } else if (method == "client.reconnect") {
        handle_reconnect_request(id, params);
    } else {
        _console->error(tagged(tag, "Unsupported request from pool: " + quoted_excerpt(json_for_log(request))));
        reply(id, nullptr, json::array({20, "unsupported method", nullptr}));
    }
}

// Honoured only towards the pool we were given: the port may change, the host
// may not. Empty params mean the same host and port.
void StratumClient::handle_reconnect_request(const json& id, const json& params) {
    const char* tag = stratum_tags::loop;
    const json host = params.is_array() && params.size() > 0 ? params[0] : json(_host);
    const json port = params.is_array() && params.size() > 1 ? params[1] : json(_port);
    const json wait = params.is_array() && params.size() > 2 ? params[2] : json(0);

    const bool same_host = host.is_string() && (host.get_ref<const std::string&>().empty() || host == _host);
    if (!same_host) {
        _console->error(tagged(tag, "Refused client.reconnect to another host: " + quoted_excerpt(text_of(host))));
        reply(id, nullptr, json::array({20, "reconnect to another host refused", nullptr}));
        return;
    }
    const std::string port_text = text_of(port);
    char* end = nullptr;
    const long new_port = std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || new_port < 1 || new_port > 65535) {
        _console->error(tagged(tag, "Refused client.reconnect to port " + quoted_excerpt(port_text)));
        reply(id, nullptr, json::array({20, "bad port", nullptr}));
        return;
    }
    const double wait_seconds = wait.is_number() && wait.get<double>() > 0 ? wait.get<double>() : 0.0;
    const auto delay = std::min(std::chrono::seconds(int64_t(std::min(wait_seconds, 3600.0))), max_reconnect_wait);
    _console->error(tagged(tag, "Pool asked to reconnect to " + _host + ":" + std::to_string(new_port) + " in " +
                                        std::to_string(delay.count()) + " s"));
    reply(id, true);
    if (_connected)
        drop_connection();
    _port = uint16_t(new_port);
    _reconnect_delay = delay;
}

// The newest job replaces whatever the miner works on, clean or not.
void StratumClient::handle_notify(const json& message) {
    const size_t current = _work.snapshot().job ? 1 : 0;
    _console->verbose(tagged(stratum_tags::loop, "Received mining.notify (" + std::to_string(current) +
                                                       " work already in queue)"));
    const std::optional<MiningWork> job = MiningWork::from_notify(member(message, "params"), _xnonce1, _xnonce2_size, _console);
    if (!job) {
        _stats->input_refused("unusable mining.notify");
        return;
    }
    _stats->job_arrived(job->get_job_id(), job->nbits());
    if (job->get_clean_jobs())
        _console->verbose(std::string(stratum_tags::restart) + " Sending signal to restart miner");
    _work.publish_job(*job, _connection);
    resend_candidates(job->get_job_id());
}

void StratumClient::handle_set_difficulty(const json& message) {
    const json params = member(message, "params");
    const json value = params.is_array() && !params.empty() ? params[0] : json();
    const DifficultyVerdict verdict = judge_difficulty(value);
    if (verdict == DifficultyVerdict::not_positive_finite) {
        _console->error(tagged(stratum_tags::loop, "Ignoring mining.set_difficulty without a positive finite "
                                                       "difficulty: " + quoted_excerpt(json_for_log(message))));
        _stats->input_refused("mining.set_difficulty without a positive finite difficulty");
        return;
    }
    if (verdict == DifficultyVerdict::below_floor) {
        _console->error(tagged(stratum_tags::loop, "Ignoring mining.set_difficulty below 2^-32, where every "
                                                       "hash is a share: " + quoted_excerpt(json_for_log(message))));
        _stats->input_refused("mining.set_difficulty below 2^-32");
        return;
    }
    const double difficulty = value.get<double>();
    _work.set_difficulty(difficulty);
    _stats->set_pool_difficulty(difficulty);
    _console->verbose(tagged(stratum_tags::loop, "Received mining.set_difficulty updated to " +
                                                       default_float_text(difficulty)));
}

// Applies to the jobs that follow; a job already published keeps the
// extranonce1 it was built with.
void StratumClient::handle_set_extranonce(const json& message) {
    std::string problem;
    const std::optional<Subscription> extranonce = read_set_extranonce(member(message, "params"), problem);
    if (!extranonce) {
        _console->error(tagged(stratum_tags::loop, "Refused mining.set_extranonce: " + problem + ": " +
                                                           quoted_excerpt(json_for_log(message))));
        return;
    }
    _xnonce1 = extranonce->xnonce1;
    _xnonce2_size = extranonce->xnonce2_size;
    _console->verbose(tagged(stratum_tags::loop, "Received mining.set_extranonce: extranonce1 " + _xnonce1 +
                                                       ", extranonce2 size " + std::to_string(_xnonce2_size) +
                                                       " for the jobs that follow"));
}

void StratumClient::handle_set_version_mask(const json& message) {
    const json params = member(message, "params");
    const std::optional<uint32_t> mask =
        read_version_mask(params.is_array() && !params.empty() ? params[0] : json());
    if (!_version_mask || !mask) {
        _console->error(tagged(stratum_tags::loop, std::string("Ignoring mining.set_version_mask ") +
                                                           (_version_mask ? "without a hex mask: "
                                                                          : "while version rolling is not granted: ") +
                                                           quoted_excerpt(json_for_log(message))));
        return;
    }
    _version_mask = *mask & requested_version_mask;
    _work.set_version_mask(*_version_mask);
    _console->verbose(tagged(stratum_tags::loop, "Received mining.set_version_mask updated to " +
                                                       mask_text(*_version_mask)));
}

void StratumClient::run_once(std::chrono::milliseconds wait) {
    fail_back_if_due();
    // Bytes already inside the stream are not seen by poll.
    const bool buffered = _socket.has_buffered_input();
    pollfd ready[2] = {{_outbox.wake_fd(), POLLIN, 0}, {_connected ? _socket.fd() : -1, POLLIN, 0}};
    if (poll(ready, 2, buffered ? 0 : int(wait.count())) < 0)
        return;
    if (ready[0].revents != 0)
        send_shares();
    if (_connected && (buffered || ready[1].revents != 0)) {
        if (!recv_once())
            _console->error(tagged(stratum_tags::loop, "Detected receive error, trying again"));
    } else if (_connected && Clock::now() - _last_received >= _pool_timeout) {
        report_silence();
    }
    report_held_back_shares();
}

// Connects, starts the session again, waiting longer after each failure,
// until the pool is back.
void StratumClient::restore_connection() {
    std::chrono::seconds delay = _reconnect_delay;
    _reconnect_delay = std::chrono::seconds(1);
    const std::chrono::seconds max_delay(30);
    for (;;) {
        log_line(std::cerr, tagged(stratum_tags::loop, "Connection to the pool is down; reconnecting in " +
                                                           std::to_string(delay.count()) + " s"));
        if (!pause_unless_stopped(delay))
            return;
        const uint64_t switches = _pool_switches;
        if (open_session())
            return;
        // Another pool starts with the shortest wait.
        delay = switches != _pool_switches ? std::chrono::seconds(1)
                                           : std::min(std::max(delay * 2, std::chrono::seconds(1)), max_delay);
    }
}

// Only run() reconnects, and it needs a stop to run.
bool StratumClient::pause_unless_stopped(std::chrono::seconds delay) const {
    assert(_stop);
    return !_stop->wait_for(delay);
}

void StratumClient::run() {
    assert(_stop);
    // Wakes at least this often for the held-back share report and the stop.
    const std::chrono::milliseconds longest_wait(200);
    while (!_stop->requested()) {
        dispatch_messages();
        if (!_connected) {
            restore_connection();
            continue;
        }
        const auto silence_left = _pool_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      Clock::now() - _last_received);
        run_once(std::clamp(silence_left, std::chrono::milliseconds(0), longest_wait));
    }
}

void StratumClient::send_last_shares(std::chrono::milliseconds wait) {
    if (!_connected)
        return;
    send_shares();
    const Clock::time_point deadline = Clock::now() + wait;
    while (_connected && !_pending_submits.empty()) {
        const std::chrono::milliseconds remaining = until(deadline);
        if (remaining.count() == 0 || !wait_readable(remaining))
            return;
        recv_once();
    }
}

}  // namespace stratum_v1
