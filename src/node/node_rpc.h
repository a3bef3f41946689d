#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

// Where a node's RPC listens, from an http://host[:port] address.
struct NodeEndpoint {
    std::string host;
    uint16_t port = 8332;

    // Nothing and one line in `error` when the text is not such an address.
    static std::optional<NodeEndpoint> from_url(std::string_view url, std::string& error);
    std::string to_string() const;
};

// Either user and password, or the node's cookie file (read at the first call
// and again after every 401, since a restarted node writes a new cookie).
struct NodeCredentials {
    std::string user;
    std::string password;
    std::string cookie_file;
};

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

// One keep-alive HTTP connection to a node, speaking JSON-RPC 1.0. Calls block;
// use one instance per thread (the long poll gets its own). Never throws.
class NodeRpc {
public:
    static constexpr int default_read_timeout_seconds = 60;

    NodeRpc(const NodeEndpoint& endpoint, NodeCredentials credentials,
            int read_timeout_seconds = default_read_timeout_seconds);
    ~NodeRpc();
    NodeRpc(const NodeRpc&) = delete;
    NodeRpc& operator=(const NodeRpc&) = delete;

    // getblocktemplate {"rules":["segwit"]}, with the long poll id when given:
    // the node then answers once its tip or mempool changed.
    RpcReply get_block_template(const std::string& longpoll_id = {});
    RpcReply get_best_block_hash();
    // The result is null when the node took the block, else its reason.
    RpcReply submit_block(const std::string& block_hex);

    // Ends a call in progress on another thread (it comes back unreachable).
    void interrupt();
    // An interrupt misses a call that starts just after it: interrupts again
    // every 20 ms until ended(wait) says, within that wait, that the caller's
    // thread has stopped calling.
    void interrupt_until(const std::function<bool(std::chrono::milliseconds)>& ended);
    // Later calls give up after this long connecting, sending or awaiting the reply.
    void limit_wait(std::chrono::milliseconds wait);

private:
    RpcReply call(const std::string& method, const nlohmann::json& params);
    RpcReply post(const std::string& body);
    // Empty, or why there are no credentials to send.
    std::string load_cookie();

    NodeEndpoint _endpoint;
    NodeCredentials _credentials;
    std::unique_ptr<httplib::Client> _client;
    bool _cookie_loaded = false;
    uint64_t _next_id = 1;
};
