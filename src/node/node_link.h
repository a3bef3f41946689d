#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/connection_settings.h"
#include "net/pool_connection.h"
#include "node/json_rpc.h"
#include "node/node_session.h"

// One connection to the node and the session on it: opened on the first
// call (name lookup, proxy, TLS as for a pool), kept alive between calls,
// opened anew after the node closed it. One call at a time; never blocks.
class NodeLink {
public:
    using Clock = std::chrono::steady_clock;

    NodeLink(NodeEndpoint endpoint, NodeCredentials credentials, ConnectionSettings settings);

    // The link must be idle. The answer is awaited until now + timeout.
    void call(const std::string& method, const nlohmann::json& params, std::chrono::milliseconds timeout,
              Clock::time_point now);
    bool busy() const { return _session.busy() || _early_failure.has_value(); }
    // Drops the connection and any call on it.
    void close();

    void watch(PollSet& set) const;
    Clock::time_point deadline() const;
    // The reply, once the call is answered, failed or out of time.
    std::optional<RpcReply> advance(const PollSet& set, Clock::time_point now);

private:
    void connect(Clock::time_point now);
    void send_request(Clock::time_point now);
    std::optional<RpcReply> connection_ended(Clock::time_point now);
    std::optional<RpcReply> finish(RpcReply reply, Clock::time_point now);

    const NodeEndpoint _endpoint;
    NodeCredentials _credentials;
    const ConnectionSettings _settings;
    bool _cookie_loaded = false;
    NodeSession _session;
    std::unique_ptr<PoolConnection> _connection;
    // The current call, kept to send it again: on a new connection when a
    // reused one was found closed, or with a cookie read anew.
    std::string _method;
    nlohmann::json _params;
    Clock::time_point _call_deadline{};
    std::string _request;
    bool _request_sent = false;
    bool _reused = false;
    bool _sent_again_after_close = false;
    bool _sent_again_with_cookie = false;
    // A call that failed before it could be sent (no cookie to send): its
    // reply comes at the next advance, as any other.
    std::optional<RpcReply> _early_failure;
};
