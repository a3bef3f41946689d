/*
 * Makes blocking JSON-RPC calls to a node over HTTP and turns their endings into an RpcReply. The
 * public calls go through call(), which reads the cookie file when one is set, builds the body and
 * hands it to post(); post() sends it and sorts the answer into an outcome. A 401 with a cookie
 * file leads to one more reading and, if the password changed, one more post().
 * NodeEndpoint::from_url() turns address text into the host and port used here.
 */
#include "node/node_rpc.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "base/log_text.h"
#include "net/host_port.h"

namespace {

using nlohmann::json;

constexpr int connect_timeout_seconds = 5;
constexpr size_t max_cookie_bytes = 1024;
// Generous: a full block template with every transaction is a few MiB.
constexpr size_t max_reply_bytes = size_t(64) << 20;

// Cuts the line end a cookie file may have: "user:pw\r\n" gives "user:pw". Spaces at the end go
// too.
std::string trim_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

RpcReply failure(RpcOutcome outcome, std::string message) { return {outcome, nullptr, std::move(message)}; }

}  // namespace

std::optional<NodeEndpoint> NodeEndpoint::from_url(std::string_view url, std::string& error) {
    const std::string shown = quoted_excerpt(url);
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) {
        error = "node address " + shown + " must start with http://";
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    BracketProblem problem;
    const std::optional<HostPortText> parts = split_host_port(rest, problem);
    if (problem == BracketProblem::unclosed) {
        error = "node address " + shown + " has an unclosed [";
        return std::nullopt;
    }
    // A path is no part of a node address; after a port it reads as a bad port.
    const bool path_after_host = parts && !parts->path.empty() && !parts->port;
    if (!parts || path_after_host || parts->host.empty() || parts->host.find_first_of("/?#@ ") != std::string::npos) {
        error = "node address " + shown + " must be http://host:port";
        return std::nullopt;
    }
    NodeEndpoint endpoint;
    endpoint.host = parts->host;
    if (parts->port && parts->port->empty()) {
        error = "node address " + shown + " has an empty port";
        return std::nullopt;
    }
    if (parts->port) {
        const std::optional<uint16_t> port = parse_port(*parts->port);
        if (!port || !parts->path.empty()) {
            error = "node address " + shown + " has a port that is not 1 to 65535";
            return std::nullopt;
        }
        endpoint.port = *port;
    }
    return endpoint;
}

std::string NodeEndpoint::to_string() const { return host_and_port(host, port); }

NodeRpc::NodeRpc(const NodeEndpoint& endpoint, NodeCredentials credentials, int read_timeout_seconds)
    : _endpoint(endpoint),
      _credentials(std::move(credentials)),
      _client(std::make_unique<httplib::Client>(endpoint.host, endpoint.port)) {
    _client->set_keep_alive(true);
    _client->set_connection_timeout(connect_timeout_seconds);
    _client->set_read_timeout(read_timeout_seconds);
    _client->set_write_timeout(connect_timeout_seconds);
}

NodeRpc::~NodeRpc() = default;

RpcReply NodeRpc::get_block_template(const std::string& longpoll_id) {
    json request = {{"rules", {"segwit"}}};
    if (!longpoll_id.empty())
        request["longpollid"] = longpoll_id;
    return call("getblocktemplate", json::array({request}));
}

RpcReply NodeRpc::get_best_block_hash() { return call("getbestblockhash", json::array()); }

RpcReply NodeRpc::submit_block(const std::string& block_hex) { return call("submitblock", json::array({block_hex})); }

void NodeRpc::interrupt() { _client->stop(); }

// ended() does the waiting between interrupts: one that returns false without waiting for the
// interval would make this a busy loop.
void NodeRpc::interrupt_until(const std::function<bool(std::chrono::milliseconds)>& ended) {
    constexpr std::chrono::milliseconds interval(20);
    do
        interrupt();
    while (!ended(interval));
}

// The limit holds for each phase, not for the whole call: with 2 s, connecting may take 2 s and
// the wait for the reply 2 s more.
void NodeRpc::limit_wait(std::chrono::milliseconds wait) {
    _client->set_connection_timeout(wait);
    _client->set_read_timeout(wait);
    _client->set_write_timeout(wait);
}

std::string NodeRpc::load_cookie() {
    std::ifstream file(_credentials.cookie_file, std::ios::binary);
    if (!file)
        return "cannot read the RPC cookie file " + quoted_excerpt(_credentials.cookie_file) + ": " +
               std::strerror(errno);
    // One byte more than allowed is asked for, so that an overlong file can be told from one of
    // just 1024 bytes.
    std::string text(max_cookie_bytes + 1, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(file.gcount()));
    text = trim_line_end(text);
    // The first colon splits: "user:ab:cd" gives the password "ab:cd". Both sides must hold
    // something.
    const size_t colon = text.find(':');
    if (text.size() > max_cookie_bytes || colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return "the RPC cookie file " + quoted_excerpt(_credentials.cookie_file) + " does not hold user:password";
    _credentials.user = text.substr(0, colon);
    _credentials.password = text.substr(colon + 1);
    // Set only on success, so after a failed first read the next call tries the file again.
    _cookie_loaded = true;
    return {};
}

RpcReply NodeRpc::call(const std::string& method, const json& params) {
    if (!_credentials.cookie_file.empty() && !_cookie_loaded) {
        std::string problem = load_cookie();
        if (!problem.empty())
            return failure(RpcOutcome::unauthorized, problem);
    }
    // With the replace handler, bytes that are not UTF-8 are replaced, where dump() would by
    // default throw.
    const std::string body =
        json{{"jsonrpc", "1.0"}, {"id", _next_id++}, {"method", method}, {"params", params}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    RpcReply reply = post(body);
    // A restarted node has written a new cookie: read it and try once more.
    if (reply.outcome == RpcOutcome::unauthorized && !_credentials.cookie_file.empty()) {
        // The same password would get the same 401, so the request is repeated only when the file
        // holds a new one. The body, with its id, is reused.
        const std::string old_password = _credentials.password;
        std::string problem = load_cookie();
        if (!problem.empty())
            return failure(RpcOutcome::unauthorized, problem);
        if (_credentials.password != old_password)
            reply = post(body);
    }
    return reply;
}

RpcReply NodeRpc::post(const std::string& body) {
    _client->set_basic_auth(_credentials.user, _credentials.password);
    // A reply is read into memory: past the cap (a full template is far
    // smaller) it is dropped as it comes, not kept.
    std::string reply_body;
    bool too_large = false;
    httplib::Request request;
    request.method = "POST";
    request.path = "/";
    request.body = body;
    request.set_header("Content-Type", "application/json");
    // Returning false makes the client stop the transfer, and send() then reports an error. That
    // is why too_large is looked at before the response: the reply would otherwise count as
    // unreachable.
    request.content_receiver = [&reply_body, &too_large](const char* data, size_t length, uint64_t, uint64_t) {
        too_large = reply_body.size() + length > max_reply_bytes;
        if (!too_large)
            reply_body.append(data, length);
        return !too_large;
    };
    httplib::Result response = _client->send(request);
    if (too_large)
        return failure(RpcOutcome::bad_reply, "node " + _endpoint.to_string() + " sent a reply over 64 MiB; dropped");
    // With a content receiver the client leaves the body empty, so the collected one is put in for
    // the parsing below.
    if (response)
        response->body = std::move(reply_body);
    if (!response)
        return failure(RpcOutcome::unreachable,
                       "node " + _endpoint.to_string() + " unreachable: " + httplib::to_string(response.error()));
    if (response->status == 401)
        return failure(RpcOutcome::unauthorized, "RPC authentication failed");

    // Parsing without exceptions: text that is not JSON gives a discarded value, which is not an
    // object and ends as bad_reply.
    const json answer = json::parse(response->body, nullptr, false);
    const std::string http_status = "HTTP " + std::to_string(response->status);
    if (!answer.is_object() || (!answer.contains("result") && !answer.contains("error")))
        return failure(RpcOutcome::bad_reply,
                       "node replied " + http_status + " without a JSON-RPC answer: " +
                           quoted_excerpt(response->body));
    // The error member is judged before the HTTP status, because nodes send JSON-RPC errors with
    // statuses such as 500. A missing and a null error both mean none.
    const json error = answer.value("error", json());
    if (!error.is_null()) {
        const json message = error.is_object() ? error.value("message", json()) : json();
        const json code = error.is_object() ? error.value("code", json()) : json();
        const std::string text = message.is_string() ? printable_excerpt(message.get<std::string>(), 200)
                                                     : printable_excerpt(json_for_log(error), 200);
        // {"code":-8,"message":"bad height"} becomes "node error: bad height (code -8)".
        return failure(RpcOutcome::rpc_error,
                       "node error: " + text + (code.is_number_integer() ? " (code " + json_for_log(code) + ")" : ""));
    }
    if (response->status != 200)
        return failure(RpcOutcome::bad_reply, "node replied " + http_status + " with no error");
    return {RpcOutcome::result, answer.value("result", json()), {}};
}
