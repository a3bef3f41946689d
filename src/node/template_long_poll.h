#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "node/node_rpc.h"

// What the long poll brought since the session last looked.
struct LongPollNews {
    // The node's answer (a getblocktemplate result, unchecked), if one came,
    // and when: the session may have seen the node fail since.
    std::optional<nlohmann::json> result;
    std::chrono::steady_clock::time_point answered_at;
    // The latest failed call, if any; the thread tries again after a pause.
    std::optional<RpcReply> failure;
};

// Waits on the node for a new template with getblocktemplate's long poll, on
// its own connection and thread, so the session's own calls never wait behind
// it. A node that answers a long poll at once with the same template does not
// support it; the session then watches the tip itself.
class TemplateLongPoll {
public:
    TemplateLongPoll(const NodeEndpoint& endpoint, const NodeCredentials& credentials);
    ~TemplateLongPoll();
    TemplateLongPoll(const TemplateLongPoll&) = delete;
    TemplateLongPoll& operator=(const TemplateLongPoll&) = delete;

    // Session thread: readable when a template or a failure came back, or the
    // long poll turned out unsupported.
    int wake_fd() const { return _wake_fd; }
    // Wait for a template that differs from the one with this long poll id.
    void watch(const std::string& longpoll_id);
    LongPollNews take();
    bool unsupported() const;
    // Ends the thread, cutting a long poll in progress; returns once it has.
    void stop();

private:
    void run();
    void deliver(const std::string& asked, nlohmann::json result);
    void report_failure(RpcReply failure);
    void mark_unsupported();
    void mark_ended();
    bool ended_within(std::chrono::milliseconds wait);
    void wake();
    // False when stopping.
    bool pause_after_failure();

    NodeRpc _rpc;
    const int _wake_fd;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::string _watched_id;
    LongPollNews _news;
    bool _unsupported = false;
    bool _stopping = false;
    bool _ended = false;
    std::thread _thread;
};
