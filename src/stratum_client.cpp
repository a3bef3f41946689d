/*
 * Speaks Stratum v1, one JSON object per line over TCP, to one mining pool and restores the
 * connection when it drops. spin_forever is the receiving loop: recv_once fills a buffer,
 * frame_lines cuts it into lines, and sort_line either settles a response or queues a message for
 * dispatch_messages. Jobs wait in a queue for get_work, and mining_submit sends shares back.
 * connect, mining_subscribe and mining_authorize run in that order, since jobs are built from the
 * extranonce the subscription returns. Dropping a connection raises _session, which ties a job to
 * the connection it came from.
 */
#include "stratum_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "hex.h"
#include "log_text.h"

namespace stratum_v1 {

namespace {

using nlohmann::json;

constexpr const char* client_identification = "Palvoren/1.0.0";
// Counts receives, not messages: one receive may bring several lines or only part of one.
constexpr int max_response_receives = 10;
constexpr std::chrono::seconds max_reconnect_wait(30);

json make_request(int32_t id, const char* method, json params) {
    json request;
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    return request;
}

// The request as it appears in the log: the authorize password masked.
std::string request_for_log(const json& request) {
    // The method is tested first because replies are logged through here too, and they have no
    // params to look up. mining_authorize puts the password at params[1].
    if (request.value("method", "") != "mining.authorize" || request["params"].size() < 2)
        return json_for_log(request);
    json masked = request;
    masked["params"][1] = "********";
    return json_for_log(masked);
}

std::optional<int32_t> response_id(const json& id) {
    if (!id.is_number_integer())
        return std::nullopt;
    const int64_t value = id.get<int64_t>();
    // Ids are sent as int32, so 2147483648 or -1 cannot belong to a request of ours. The unsigned
    // test looks at the value as it was parsed, before any conversion to a signed type.
    if (value < 0 || value > INT32_MAX || (id.is_number_unsigned() && id.get<uint64_t>() > INT32_MAX))
        return std::nullopt;
    return int32_t(value);
}

std::optional<in_addr> resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    // Asking for IPv4 results only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    // The address is copied out before freeaddrinfo releases the list it points into.
    const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

std::string subscribed_channels(const json& subscriptions) {
    std::string channels;
    for (const json& entry : subscriptions) {
        // An entry is normally an array that starts with the channel name; a bare value or an
        // empty array is logged whole.
        const json& name = entry.is_array() && !entry.empty() ? entry[0] : entry;
        channels += json_for_log(name) + " ";
    }
    return channels;
}

bool usable_difficulty(const json& value) { return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0; }

// A pool's string as it is, anything else as JSON: for log lines.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : json_for_log(value); }

// Stream formatting keeps up to six significant digits without trailing zeros: 0.5 gives "0.5",
// where std::to_string would give "0.500000".
std::string default_float_text(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

StratumClient::StratumClient(const std::string& worker_name, const std::string& worker_password)
    : _worker_name(worker_name), _worker_password(worker_password) {}

// Blocks until a job is queued, also while the connection is down and being restored. The session
// is read under the same lock that drop_queued_work holds to raise it, so it always matches the
// job returned. Callers pass it back to mining_submit with the share.
MiningWork StratumClient::get_work(uint64_t* session) {
    std::unique_lock lock(_work_mutex);
    _work_cv.wait(lock, [this] { return !_work_queue.empty(); });
    if (session)
        *session = _session;
    MiningWork job = _work_queue.front();
    _work_queue.pop();
    return job;
}

bool StratumClient::work_available() {
    std::lock_guard lock(_work_mutex);
    return !_work_queue.empty();
}

bool StratumClient::connect(const std::string& host, uint16_t port) {
    _host = host;
    _port = port;
    // Runs before the new socket exists, so nothing from the old connection (partial line, job or
    // pending share) can mix with the new one, and _session is already raised when the socket
    // appears.
    drop_connection();

    const std::optional<in_addr> address = resolve_ipv4(host);
    if (!address) {
        log_line(std::cerr, "[StratumClient] Cannot resolve pool host " + quoted_excerpt(host));
        log_line(std::cerr, "[StratumClient] Error opening TCP socket!");
        return false;
    }
    sockaddr_in pool{};
    pool.sin_family = AF_INET;
    pool.sin_addr = *address;
    pool.sin_port = htons(port);

    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&pool), sizeof pool) != 0) {
        if (sock >= 0)
            close(sock);
        log_line(std::cerr, "[StratumClient] Error opening TCP socket!");
        return false;
    }
    configure_socket(sock);
    {
        std::lock_guard lock(_send_mutex);
        _sock = sock;
    }
    _connected = true;
    log_line(std::cout, "[StratumClient] Opened TCP socket to mining pool!");
    return true;
}

// Keepalive finds a peer that vanished; the receive time-out finds a pool
// that is still there but has stopped talking.
void StratumClient::configure_socket(int sock) const {
    // A silent peer is given up after about 110 s: 60 s idle, then 5 probes 10 s apart.
    const int on = 1, idle = 60, interval = 10, probes = 5;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    const auto ms = _pool_timeout.count();
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. When
    // it runs out, recv fails with EAGAIN, which recv_once takes as a dead connection.
    const timeval timeout{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

bool StratumClient::reconnect() { return connect(_host, _port); }

// Forgets the connection and everything that belonged to it: a partial line,
// unanswered requests and jobs carrying its extranonce1.
void StratumClient::drop_connection() {
    {
        // No send may be under way on a descriptor being closed, or it could
        // go out on whatever reuses the number.
        std::lock_guard lock(_send_mutex);
        // Swapping in -1 means the descriptor is closed once however often this runs, and a send
        // that gets the lock afterwards fails instead of reaching a closed number.
        const int sock = _sock.exchange(-1);
        if (sock >= 0)
            close(sock);
    }
    _connected = false;
    _bytes_in_buf = 0;
    _skipping_long_line = false;
    _responses.clear();
    // Emptying the queue also ends the loop in dispatch_messages when a handler dropped the
    // connection.
    _messages = {};
    {
        std::lock_guard lock(_submit_mutex);
        if (!_pending_submits.empty())
            log_line(std::cerr, "[StratumClient] " + std::to_string(_pending_submits.size()) +
                                    " submitted shares were not answered before the connection ended");
        // Request ids that stayed here could never be settled, as their answers would have come
        // over the closed connection.
        _pending_submits.clear();
    }
    drop_queued_work();
}

void StratumClient::drop_queued_work() {
    std::lock_guard lock(_work_mutex);
    _work_queue = {};
    // Raised under _work_mutex together with emptying the queue, so get_work cannot pair an old
    // job with the new session. The callback's true says that earlier work is void, as for a clean
    // job.
    ++_session;
    if (new_work_callback)
        new_work_callback(true);
}

bool StratumClient::recv_once() {
    if (!_connected)
        return false;
    // The length asked for is never zero, because frame_lines does not leave the buffer full. That
    // matters: a zero-length recv returns 0, which the next test would read as the pool closing
    // the connection.
    const ssize_t n = recv(_sock, _recv_buf + _bytes_in_buf, recv_buf_size - _bytes_in_buf, 0);
    if (n == 0) {
        log_line(std::cerr, "[StratumClient::recv_once] Connection closed");
        drop_connection();
        return false;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        log_line(std::cerr, "[StratumClient::recv_once] No data from the pool for " +
                                default_float_text(double(_pool_timeout.count()) / 1000) +
                                " s; the connection is dead");
        drop_connection();
        return false;
    }
    if (n < 0) {
        log_line(std::cerr, std::string("[StratumClient::recv_once] Connection error: ") + std::strerror(errno));
        drop_connection();
        return false;
    }
    frame_lines(size_t(n));
    return true;
}

// Sorts every complete line held and keeps the incomplete tail at the start
// of the buffer. A line that cannot fit the buffer is skipped up to its end.
void StratumClient::frame_lines(size_t new_bytes) {
    uint8_t* line_start = _recv_buf;
    // Bytes held from earlier receives contain no line feed, so only the new ones are searched. If
    // "ab" is held and "c\nde" arrives, "abc" is sorted and "de" moves to the start with
    // _bytes_in_buf = 2.
    uint8_t* search_from = _recv_buf + _bytes_in_buf;
    uint8_t* const end = search_from + new_bytes;
    while (auto* line_feed = static_cast<uint8_t*>(std::memchr(search_from, '\n', size_t(end - search_from)))) {
        *line_feed = 0;
        if (_skipping_long_line)
            _skipping_long_line = false;
        else
            sort_line(std::string(reinterpret_cast<const char*>(line_start), size_t(line_feed - line_start)));
        line_start = search_from = line_feed + 1;
    }
    // No line feed has come yet, so everything held still belongs to the long line and is thrown
    // away. The flag stays set until its end arrives, and the line after that is sorted normally.
    if (_skipping_long_line) {
        _bytes_in_buf = 0;
        return;
    }
    _bytes_in_buf = size_t(end - line_start);
    std::memmove(_recv_buf, line_start, _bytes_in_buf);
    // A full buffer without a line feed leaves no room to receive more, so the line is given up
    // here. The longest line that fits is one byte shorter than the buffer, leaving room for its
    // line feed.
    if (_bytes_in_buf == recv_buf_size) {
        log_line(std::cerr, "[StratumClient::recv_once] Receive buffer full: skipping a line longer than " +
                                std::to_string(recv_buf_size - 1) + " bytes");
        _skipping_long_line = true;
        _bytes_in_buf = 0;
    }
}

void StratumClient::receive_bytes(const uint8_t* data, size_t len) {
    while (len > 0) {
        // Takes no more than the free space at a time. frame_lines leaves some space free each
        // time, so n is at least 1 and the loop ends.
        const size_t n = std::min(len, recv_buf_size - _bytes_in_buf);
        std::memcpy(_recv_buf + _bytes_in_buf, data, n);
        frame_lines(n);
        data += n;
        len -= n;
    }
}

void StratumClient::sort_line(const std::string& line) {
    try {
        json value = json::parse(line, nullptr, true, false);
        // An id without a method is a response and is settled at once, as wait_for_response needs.
        // The rest waits in _messages: pool requests with both, notifications without an id, and
        // anything unexpected, which dispatch_messages logs.
        const bool has_id = value.is_object() && value.contains("id") && !value["id"].is_null();
        if (has_id && !value.contains("method")) {
            handle_response(value);
            return;
        }
        log_line(std::cout, "[StratumClient::recv_once] Received server->client message: " + json_for_log(value) +
                                " (" + std::to_string(_messages.size()) + " messages in queue)");
        _messages.push(std::move(value));
    } catch (const json::exception& e) {
        // Both may carry the pool's raw bytes: never let them reach the terminal.
        log_line(std::cerr, "[StratumClient::recv_once] JSON exception: " + printable_excerpt(e.what(), 1024));
        log_line(std::cerr, "\t" + printable_excerpt(line, 1024));
    }
}

void StratumClient::handle_response(const json& response) {
    log_line(std::cout, "[StratumClient::recv_once] Received server->client response " +
                            json_for_log(response["id"]) + ": " + json_for_log(response));
    const std::optional<int32_t> id = response_id(response["id"]);
    if (!id) {
        log_line(std::cerr, "[StratumClient::recv_once] Response id " + json_for_log(response["id"]) +
                                " is not one of ours; dropped");
        return;
    }
    bool was_submit;
    {
        std::lock_guard lock(_submit_mutex);
        // Erasing and testing in one step settles each share once. If response 7 came twice, the
        // first erase returns 1 and is counted, while the second returns 0 and falls through to
        // the dropped case.
        was_submit = _pending_submits.erase(*id) != 0;
    }
    if (was_submit)
        record_verdict(*id, response);
    else if (_awaited_id == id)
        _responses.emplace(*id, response);
    else
        log_line(std::cerr, "[StratumClient::recv_once] No request is waiting for response " +
                                std::to_string(*id) + "; dropped");
}

void StratumClient::record_verdict(int32_t id, const json& response) {
    // Only a JSON true accepts the share. A missing result, null or the string "true" counts as
    // rejected.
    if (response.contains("result") && response["result"] == true) {
        ++_accepted_shares;
        log_line(std::cout, "[StratumClient::recv_once] Share accepted (request " + std::to_string(id) + ")");
        return;
    }
    ++_rejected_shares;
    const json error = response.contains("error") ? response["error"] : json();
    log_line(std::cerr, "[StratumClient::recv_once] Share rejected (request " + std::to_string(id) +
                            "): " + json_for_log(error));
}

bool StratumClient::transmit(const json& request, std::optional<uint64_t> session) const {
    std::string line;
    try {
        // dump escapes line breaks inside strings, so the added one is the only one and the
        // request stays a single line. It throws on text that is not valid UTF-8, which makes the
        // send fail here.
        line = request.dump() + "\n";
    } catch (const json::exception& e) {
        log_line(std::cerr, std::string("[StratumClient::transmit] Cannot encode request: ") + e.what());
        return false;
    }
    std::lock_guard lock(_send_mutex);
    // Checked under _send_mutex, which connect also takes to install a new socket. By then
    // drop_connection has raised _session, so a share from an older connection either fails this
    // test or finds the socket already gone; it cannot go out on the new connection.
    if (session && *session != _session)
        return false;
    log_line(std::cout, "[StratumClient::transmit] Sending: " + request_for_log(request) + "\n");
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t sent = send(_sock, line.data(), line.size(), MSG_NOSIGNAL);
    return sent == ssize_t(line.size());
}

bool StratumClient::socket_is_open(const char* tag) const {
    // Asks only whether the descriptor is open, which -1 is not. A peer that has gone away shows
    // up later, in send or recv.
    if (fcntl(_sock, F_GETFD) >= 0)
        return true;
    log_line(std::cerr, std::string(tag) + " _sock not valid");
    return false;
}

// The common start of subscribe and authorize: the request's id once sent.
std::optional<int32_t> StratumClient::send_request(const char* tag, const char* method, json params) {
    if (!socket_is_open(tag))
        return std::nullopt;
    const int32_t id = take_request_id();
    if (!transmit(make_request(id, method, std::move(params))))
        return std::nullopt;
    return id;
}

// Receives until the response arrives, at most ten times, and gives up when
// the connection is gone.
std::optional<json> StratumClient::wait_for_response(int32_t id, const char* tag) {
    // handle_response keeps a response only if its id is the awaited one. Resetting this after the
    // loop means an answer that comes too late is dropped instead of staying in _responses.
    _awaited_id = id;
    // Jobs and other messages that arrive during the wait are not lost: they stay in _messages
    // until spin_forever dispatches them.
    for (int attempts = 0; !_responses.count(id) && attempts < max_response_receives && _connected; ++attempts) {
        if (!recv_once() && _connected)
            log_line(std::cerr, std::string(tag) + " Detected receive error, trying again");
    }
    _awaited_id.reset();
    const auto found = _responses.find(id);
    if (found == _responses.end())
        return std::nullopt;
    json response = std::move(found->second);
    _responses.erase(found);
    return response;
}

bool StratumClient::mining_subscribe() {
    const char* tag = "[StratumClient::mining_subscribe]";
    const std::optional<int32_t> id = send_request(tag, "mining.subscribe", json::array({client_identification}));
    if (!id)
        return false;
    const std::optional<json> response = wait_for_response(*id, tag);
    if (!response) {
        log_line(std::cerr, std::string(tag) + " No response to the subscription");
        // Without a usable subscription no job can be built, so the connection is dropped and
        // restore_connection starts over with a fresh one.
        drop_connection();
        return false;
    }
    log_line(std::cout, std::string(tag) + " Received auth response: " + json_for_log(*response));
    if (!apply_subscribe_result(*response)) {
        drop_connection();
        return false;
    }
    return true;
}

// Takes extranonce1 and the extranonce2 size, or reports why it cannot.
bool StratumClient::apply_subscribe_result(const json& response) {
    const char* tag = "[StratumClient::mining_subscribe]";
    const json result = response.contains("result") ? response["result"] : json();
    std::string problem;
    // Each test relies on the ones before it: the elements are looked at only once the array is
    // known to have three. The parser stores whole numbers from zero up as unsigned, so a size of
    // -1, 4.0 or "4" is refused.
    if (!result.is_array() || result.size() < 3 || !result[0].is_array())
        problem = "the result is not [subscriptions, extranonce1, extranonce2 size]";
    else if (!result[1].is_string())
        problem = "extranonce1 is not a string";
    else if (!result[2].is_number_unsigned())
        problem = "extranonce2 size is not a whole number";
    else
        problem = MiningWork::extranonce_problem(result[1].get<std::string>(), result[2].get<uint64_t>());
    // The members below are set only after all checks passed, so a refused subscription leaves the
    // previous values as they were.
    if (!problem.empty()) {
        log_line(std::cerr, std::string(tag) + " Unusable subscription: " + problem + ": " +
                                quoted_excerpt(json_for_log(response)));
        return false;
    }
    log_line(std::cout, std::string(tag) + " Subscribed to channels " + subscribed_channels(result[0]));
    _xnonce1 = result[1].get<std::string>();
    _xnonce2_size = result[2].get<uint64_t>();
    return true;
}

bool StratumClient::mining_authorize() {
    const char* tag = "[StratumClient::mining_authorize]";
    const std::optional<int32_t> id =
        send_request(tag, "mining.authorize", json::array({_worker_name, _worker_password}));
    if (!id)
        return false;
    const std::optional<json> response = wait_for_response(*id, tag);
    log_line(std::cout, std::string(tag) + " Received auth response: " + json_for_log(response.value_or(json())));
    if (!response || !response->contains("result") || (*response)["result"] != true)
        log_line(std::cerr, std::string(tag) + " Authorization refused or unanswered: " +
                                json_for_log(response.value_or(json())));
    return true;
}

// Names no session, so the share goes out on whatever connection is open at that moment.
bool StratumClient::mining_submit(const std::string& job_id, const std::string& xnonce2, const std::string& ntime,
                                  const std::string& nonce) {
    return submit(json::array({_worker_name, job_id, xnonce2, ntime, nonce}), std::nullopt);
}

// session is the value get_work gave along with this job. If the connection was replaced since,
// the share is not sent, because the job carries the old connection's extranonce1.
bool StratumClient::mining_submit(const MiningWork& work, uint32_t nonce, uint64_t session) {
    return submit(json::array({_worker_name, work.get_job_id(), work.xnonce2_hex(), hex32(work.ntime()), hex32(nonce)}),
                  session);
}

bool StratumClient::submit(const json& params, std::optional<uint64_t> session) {
    const char* tag = "[StratumClient::mining_submit]";
    if (!socket_is_open(tag))
        return false;
    const int32_t id = take_request_id();
    {
        // Registered before sending: the verdict may come back at once.
        std::lock_guard lock(_submit_mutex);
        _pending_submits.insert(id);
    }
    if (!transmit(make_request(id, "mining.submit", params), session)) {
        {
            std::lock_guard lock(_submit_mutex);
            // Nothing will answer a request that was not sent, so it must not stay pending. If
            // drop_connection has cleared the set in the meantime, the erase does nothing.
            _pending_submits.erase(id);
        }
        // transmit returns false for several reasons; comparing the session again picks out the
        // stale job for the log.
        if (session && *session != _session)
            log_line(std::cerr, std::string(tag) + " Share of a job from an earlier connection not sent");
        return false;
    }
    log_line(std::cout, std::string(tag) + " Submitted share");
    return true;
}

// Each message leaves the queue before it is handled: handling may drop the
// connection, which empties the queue.
void StratumClient::dispatch_messages() {
    while (!_messages.empty()) {
        const json message = std::move(_messages.front());
        _messages.pop();
        // A missing method becomes null, which equals none of the names below and ends in the
        // unexpected message line.
        const json method = message.is_object() && message.contains("method") ? message["method"] : json();
        if (message.is_object() && message.contains("id") && !message["id"].is_null())
            handle_pool_request(message);
        else if (method == "mining.notify")
            handle_notify(message);
        else if (method == "mining.set_difficulty")
            handle_set_difficulty(message);
        else
            log_line(std::cerr, "[StratumClient::spin_forever] Unexpected message from server: " + json_for_log(message));
    }
}

void StratumClient::reply(const json& id, const json& result, const json& error) {
    json response;
    response["id"] = id;
    response["result"] = result;
    response["error"] = error;
    transmit(response);
}

void StratumClient::handle_pool_request(const json& request) {
    const char* tag = "[StratumClient::spin_forever]";
    const json& id = request["id"];
    // Present whenever this is called: sort_line treats an object with an id but no method as a
    // response and never queues it.
    const json& method = request["method"];
    const json params = request.contains("params") ? request["params"] : json::array();
    if (method == "client.get_version") {
        reply(id, client_identification);
    } else if (method == "mining.ping") {
        reply(id, "pong");
    } else if (method == "client.show_message") {
        const json text = params.is_array() && !params.empty() ? params[0] : params;
        log_line(std::cout, std::string(tag) + " Message from pool: " +
                                quoted_excerpt(text_of(text), 512));
        reply(id, true);
    } else if (method == "client.reconnect") {
        handle_reconnect_request(id, params);
    } else {
        log_line(std::cerr, std::string(tag) + " Unsupported request from pool: " +
                                quoted_excerpt(json_for_log(request)));
        reply(id, nullptr, json::array({20, "unsupported method", nullptr}));
    }
}

// Honoured only towards the pool we were given: the port may change, the host
// may not. Empty params mean the same host and port.
void StratumClient::handle_reconnect_request(const json& id, const json& params) {
    const char* tag = "[StratumClient::spin_forever]";
    // Elements left out fall back to the current host, the current port and no wait. With params
    // ["pool.example", 3334], the host must equal _host, the port becomes 3334 and the wait is 0
    // s.
    const json host = params.is_array() && params.size() > 0 ? params[0] : json(_host);
    const json port = params.is_array() && params.size() > 1 ? params[1] : json(_port);
    const json wait = params.is_array() && params.size() > 2 ? params[2] : json(0);

    // The type is tested first because get_ref throws on anything but a string. An empty host
    // means the current one.
    const bool same_host = host.is_string() && (host.get_ref<const std::string&>().empty() || host == _host);
    if (!same_host) {
        log_line(std::cerr, std::string(tag) + " Refused client.reconnect to another host: " +
                                quoted_excerpt(text_of(host)));
        reply(id, nullptr, json::array({20, "reconnect to another host refused", nullptr}));
        return;
    }
    // Going through text accepts the port both as a number and as a string. Trailing characters,
    // as in "3333x", leave end short of the terminator and are refused. strtol clamps a number too
    // large for a long, so the range test catches that as well.
    const std::string port_text = text_of(port);
    char* end = nullptr;
    const long new_port = std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || new_port < 1 || new_port > 65535) {
        log_line(std::cerr, std::string(tag) + " Refused client.reconnect to port " + quoted_excerpt(port_text));
        reply(id, nullptr, json::array({20, "bad port", nullptr}));
        return;
    }
    const double wait_seconds = wait.is_number() && wait.get<double>() > 0 ? wait.get<double>() : 0.0;
    // Limited to 3600 as a double first, since converting a huge double to an integer is
    // undefined; the second limit then applies. A wait of 2.7 gives 2 s and 1e300 gives 30 s.
    const auto delay = std::min(std::chrono::seconds(int64_t(std::min(wait_seconds, 3600.0))), max_reconnect_wait);
    log_line(std::cerr, std::string(tag) + " Pool asked to reconnect to " + _host + ":" + std::to_string(new_port) +
                            " in " + std::to_string(delay.count()) + " s");
    // The reply needs the old socket, so it goes out before the drop. After the drop _connected is
    // false, and spin_forever calls restore_connection, which uses the new port and delay.
    reply(id, true);
    drop_connection();
    _port = uint16_t(new_port);
    _reconnect_delay = delay;
}

void StratumClient::handle_notify(const json& message) {
    size_t queued;
    {
        std::lock_guard lock(_work_mutex);
        queued = _work_queue.size();
    }
    log_line(std::cout, "[StratumClient::spin_forever] Received mining.notify (" + std::to_string(queued) +
                            " work already in queue)");
    const json params = message.contains("params") ? message["params"] : json();
    // The job is built with the extranonce of the current subscription, so mining_subscribe must
    // have succeeded first. When from_notify returns nothing, the queue stays as it is.
    const std::optional<MiningWork> job = MiningWork::from_notify(params, _xnonce1, _xnonce2_size);
    if (job)
        queue_job(*job);
}

void StratumClient::queue_job(const MiningWork& job) {
    std::lock_guard lock(_work_mutex);
    // A clean job makes the earlier ones worthless, so none of them may reach get_work any more.
    if (job.get_clean_jobs())
        _work_queue = {};
    // Making room before the push keeps the queue at max_queued_jobs or below. The oldest job goes
    // because the newest is the one the pool wants worked on.
    if (_work_queue.size() >= max_queued_jobs) {
        log_line(std::cerr, "[StratumClient::spin_forever] Work queue full: dropping the oldest job");
        _work_queue.pop();
    }
    _work_queue.push(job);
    _work_cv.notify_one();
    // Runs with _work_mutex held, so a callback that called get_work or work_available would ask
    // for a lock this thread already has. It should do little more than signal.
    if (new_work_callback)
        new_work_callback(job.get_clean_jobs());
}

void StratumClient::handle_set_difficulty(const json& message) {
    const json params = message.contains("params") ? message["params"] : json();
    if (!params.is_array() || params.empty() || !usable_difficulty(params[0])) {
        log_line(std::cerr, "[StratumClient::spin_forever] Ignoring mining.set_difficulty without a positive "
                            "finite difficulty: " + quoted_excerpt(json_for_log(message)));
        return;
    }
    const double difficulty = params[0].get<double>();
    // Stored before the callback runs, so code it wakes already finds the new value.
    _difficulty = difficulty;
    log_line(std::cout, "[StratumClient::spin_forever] Received mining.set_difficulty updated to " +
                            default_float_text(difficulty));
    if (new_difficulty_callback)
        new_difficulty_callback(difficulty);
}

// Connects, subscribes and authorizes again, waiting longer after each
// failure, until the pool is back.
void StratumClient::restore_connection() {
    std::chrono::seconds delay = _reconnect_delay;
    // A delay requested through client.reconnect applies once; the next loss starts from 1 s
    // again.
    _reconnect_delay = std::chrono::seconds(1);
    const std::chrono::seconds max_delay(30);
    for (;;) {
        log_line(std::cerr, "[StratumClient::spin_forever] Connection to the pool is down; reconnecting in " +
                                std::to_string(delay.count()) + " s");
        std::this_thread::sleep_for(delay);
        // Subscribing is tried only on an open socket, and a failure in either step leads to
        // another round. The connection counts as restored once subscribed, whatever authorizing
        // returns.
        if (reconnect() && mining_subscribe()) {
            mining_authorize();
            return;
        }
        // Starting from 1 s the waits are 1, 2, 4, 8, 16 and then 30 s. The lower limit is for a
        // requested delay of 0, which doubling alone would keep at 0 and turn into a busy loop.
        delay = std::min(std::max(delay * 2, std::chrono::seconds(1)), max_delay);
    }
}

void StratumClient::spin_forever() {
    uint64_t failures = 0;
    for (;;) {
        // Comes before receiving so that messages queued during the subscription are handled
        // without waiting for more data. It also comes before the _connected test, since a handler
        // may just have dropped the connection.
        dispatch_messages();
        if (!_connected) {
            restore_connection();
            continue;
        }
        if (recv_once()) {
            failures = 0;
            continue;
        }
        log_line(std::cerr, "[StratumClient::spin_forever] Detected receive error, trying again");
        // From the eleventh failure without a successful receive in this loop, each one adds a
        // pause of 100 ms, so a connection that keeps failing right after it is restored cannot
        // spin the thread.
        if (++failures > 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace stratum_v1
