#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/http_response_parser.h"
#include "node/json_rpc.h"

// One JSON-RPC call at a time over a keep-alive HTTP/1.1 connection, with no
// I/O of its own: it gives the bytes to send, takes the bytes received and
// the time, and says when the call is answered, failed or out of time.
class NodeSession {
public:
    using Clock = std::chrono::steady_clock;

    explicit NodeSession(NodeEndpoint endpoint) : _endpoint(std::move(endpoint)) {}

    // The bytes of the call; its answer is awaited until the deadline.
    std::string begin(const NodeCredentials& credentials, const std::string& method, const nlohmann::json& params,
                      Clock::time_point deadline);
    bool busy() const { return _busy; }
    // time_point::max() when idle.
    Clock::time_point deadline() const { return _busy ? _deadline : Clock::time_point::max(); }
    // The reply once its last byte came.
    std::optional<RpcReply> receive(std::string_view bytes);
    // The connection ended before the reply: an unreachable node.
    RpcReply connection_lost(const std::string& why);
    // The reply had not come by the deadline.
    std::optional<RpcReply> expire(Clock::time_point now);
    // After a reply: whether the connection may carry the next call.
    bool reusable() const { return _reusable; }
    // Whether any byte of the current call's reply came: a call that got
    // none may be sent again on a new connection.
    bool answer_begun() const { return !_parser.idle(); }
    // A new connection: nothing of an old one is read on.
    void restart() { _parser = HttpResponseParser(); }

private:
    RpcReply finish(RpcReply reply, bool reusable);

    const NodeEndpoint _endpoint;
    uint64_t _next_id = 1;
    bool _busy = false;
    bool _reusable = false;
    Clock::time_point _deadline = Clock::time_point::max();
    HttpResponseParser _parser;
};
