#include "node/node_rpc.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "base/log_text.h"

namespace {

using nlohmann::json;

constexpr int connect_timeout_seconds = 5;
constexpr size_t max_cookie_bytes = 1024;

bool parse_port(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = uint16_t(value);
    return true;
}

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
    NodeEndpoint endpoint;
    std::string_view port_text;
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "node address " + shown + " has an unclosed [";
            return std::nullopt;
        }
        endpoint.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            error = "node address " + shown + " must be http://host:port";
            return std::nullopt;
        }
        port_text = rest.empty() ? std::string_view() : rest.substr(1);
    } else {
        const size_t colon = rest.find(':');
        endpoint.host = std::string(rest.substr(0, colon));
        port_text = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (colon != std::string_view::npos && port_text.empty()) {
            error = "node address " + shown + " has an empty port";
            return std::nullopt;
        }
    }
    const bool host_ok = !endpoint.host.empty() &&
                         endpoint.host.find_first_of("/?#@ ") == std::string::npos;
    if (!host_ok) {
        error = "node address " + shown + " must be http://host:port";
        return std::nullopt;
    }
    if (!port_text.empty() && !parse_port(port_text, endpoint.port)) {
        error = "node address " + shown + " has a port that is not 1 to 65535";
        return std::nullopt;
    }
    return endpoint;
}

std::string NodeEndpoint::to_string() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

NodeRpc::NodeRpc(const NodeEndpoint& endpoint, NodeCredentials credentials, int read_timeout_seconds)
    : endpoint(endpoint),
      credentials(std::move(credentials)),
      client(std::make_unique<httplib::Client>(endpoint.host, endpoint.port)) {
    client->set_keep_alive(true);
    client->set_connection_timeout(connect_timeout_seconds);
    client->set_read_timeout(read_timeout_seconds);
    client->set_write_timeout(connect_timeout_seconds);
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

void NodeRpc::interrupt() { client->stop(); }

void NodeRpc::interrupt_until(const std::function<bool(std::chrono::milliseconds)>& ended) {
    constexpr std::chrono::milliseconds interval(20);
    do
        interrupt();
    while (!ended(interval));
}

void NodeRpc::limit_wait(std::chrono::milliseconds wait) {
    client->set_connection_timeout(wait);
    client->set_read_timeout(wait);
    client->set_write_timeout(wait);
}

std::string NodeRpc::load_cookie() {
    std::ifstream file(credentials.cookie_file, std::ios::binary);
    if (!file)
        return "cannot read the RPC cookie file " + quoted_excerpt(credentials.cookie_file) + ": " +
               std::strerror(errno);
    std::string text(max_cookie_bytes + 1, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(file.gcount()));
    text = trim_line_end(text);
    const size_t colon = text.find(':');
    if (text.size() > max_cookie_bytes || colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return "the RPC cookie file " + quoted_excerpt(credentials.cookie_file) + " does not hold user:password";
    credentials.user = text.substr(0, colon);
    credentials.password = text.substr(colon + 1);
    cookie_loaded = true;
    return {};
}

RpcReply NodeRpc::call(const std::string& method, const json& params) {
    if (!credentials.cookie_file.empty() && !cookie_loaded) {
        std::string problem = load_cookie();
        if (!problem.empty())
            return failure(RpcOutcome::unauthorized, problem);
    }
    const std::string body =
        json{{"jsonrpc", "1.0"}, {"id", next_id++}, {"method", method}, {"params", params}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    RpcReply reply = post(body);
    // A restarted node has written a new cookie: read it and try once more.
    if (reply.outcome == RpcOutcome::unauthorized && !credentials.cookie_file.empty()) {
        const std::string old_password = credentials.password;
        std::string problem = load_cookie();
        if (!problem.empty())
            return failure(RpcOutcome::unauthorized, problem);
        if (credentials.password != old_password)
            reply = post(body);
    }
    return reply;
}

RpcReply NodeRpc::post(const std::string& body) {
    client->set_basic_auth(credentials.user, credentials.password);
    const httplib::Result response = client->Post("/", body, "application/json");
    if (!response)
        return failure(RpcOutcome::unreachable,
                       "node " + endpoint.to_string() + " unreachable: " + httplib::to_string(response.error()));
    if (response->status == 401)
        return failure(RpcOutcome::unauthorized, "RPC authentication failed");

    const json answer = json::parse(response->body, nullptr, false);
    const std::string http_status = "HTTP " + std::to_string(response->status);
    if (!answer.is_object() || (!answer.contains("result") && !answer.contains("error")))
        return failure(RpcOutcome::bad_reply,
                       "node replied " + http_status + " without a JSON-RPC answer: " +
                           quoted_excerpt(response->body));
    const json error = answer.value("error", json());
    if (!error.is_null()) {
        const json message = error.is_object() ? error.value("message", json()) : json();
        const json code = error.is_object() ? error.value("code", json()) : json();
        const std::string text = message.is_string() ? printable_excerpt(message.get<std::string>(), 200)
                                                     : printable_excerpt(json_for_log(error), 200);
        return failure(RpcOutcome::rpc_error,
                       "node error: " + text + (code.is_number_integer() ? " (code " + json_for_log(code) + ")" : ""));
    }
    if (response->status != 200)
        return failure(RpcOutcome::bad_reply, "node replied " + http_status + " with no error");
    return {RpcOutcome::result, answer.value("result", json()), {}};
}
