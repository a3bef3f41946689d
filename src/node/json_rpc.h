#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_response_parser.h"

// Where a node's RPC listens, from an http://host[:port] address, or
// https://host[:port] for a node behind TLS.
struct NodeEndpoint {
    std::string host;
    uint16_t port = 8332;
    bool tls = false;

    // Nothing and one line in `error` when the text is not such an address.
    static std::optional<NodeEndpoint> from_url(std::string_view url, std::string& error);
    std::string to_string() const;
    // "http://host:port" or "https://host:port", as the statistics name the node.
    std::string url() const;
};

// Either user and password, or the node's cookie file (read at the first call
// and again after every 401, since a restarted node writes a new cookie).
struct NodeCredentials {
    std::string user;
    std::string password;
    std::string cookie_file;
};

// Reads the cookie file into user and password. Empty when done, else one
// line saying why not (never the cookie itself).
std::string load_cookie(NodeCredentials& credentials);

enum class RpcOutcome {
    result,        // the call's result is in `result`
    unreachable,   // no connection, or no complete HTTP reply
    unauthorized,  // 401, or no cookie to send
    rpc_error,     // the node answered with a JSON-RPC error
    bad_reply,     // an HTTP reply that is not a JSON-RPC answer
};

struct RpcReply {
    RpcOutcome outcome = RpcOutcome::unreachable;
    nlohmann::json result;
    // One line for every outcome but `result`; never holds a credential.
    std::string message;

    bool ok() const { return outcome == RpcOutcome::result; }
};

// A JSON-RPC 1.0 call as one HTTP/1.1 POST with keep-alive and Basic auth.
std::string rpc_request(const NodeEndpoint& endpoint, const NodeCredentials& credentials, uint64_t id,
                        const std::string& method, const nlohmann::json& params);

// What an HTTP response to such a call means.
RpcReply rpc_reply_from(const ReceivedHttpResponse& response);
RpcReply rpc_failure(RpcOutcome outcome, std::string message);
