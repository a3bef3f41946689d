/*
 * Keeps the state of one call on a connection that the caller owns. begin() hands out the request
 * bytes; receive(), connection_lost() or expire() then ends the call through finish(), which frees
 * the session and records whether the connection can be used again. begin() leaves the parser as
 * it is, so a new connection needs restart() first.
 */
#include "node/node_session.h"

#include <cassert>


std::string NodeSession::begin(const NodeCredentials& credentials, const std::string& method,
                               const nlohmann::json& params, Clock::time_point deadline) {
    assert(!_busy);
    _busy = true;
    _reusable = false;
    _deadline = deadline;
    return rpc_request(_endpoint, credentials, _next_id++, method, params);
}

std::optional<RpcReply> NodeSession::receive(std::string_view bytes) {
    // Bytes while no call waits are the node's fault; the next call's
    // parser would read them as its answer.
    if (!_busy) {
        _reusable = false;
        return std::nullopt;
    }
    _parser.feed(bytes);
    if (_parser.failed()) {
        const std::string& error = _parser.error();
        // Matched against the parser's own wording: a changed text there would turn this into the
        // malformed reply below.
        if (error == "a body over the limit")
            return finish(rpc_failure(RpcOutcome::bad_reply,
                                      "node " + _endpoint.to_string() + " sent a reply over 64 MiB; dropped"),
                          false);
        return finish(rpc_failure(RpcOutcome::bad_reply, "node " + _endpoint.to_string() +
                                                             " sent a malformed HTTP reply: " + error),
                      false);
    }
    if (!_parser.done())
        return std::nullopt;
    const ReceivedHttpResponse response = _parser.take();
    // Bytes left in the parser after a whole reply would be read as the start of the next one, so
    // they rule out reuse.
    return finish(rpc_reply_from(response), response.keep_alive && _parser.idle());
}

RpcReply NodeSession::connection_lost(const std::string& why) {
    // A reply without a stated length ends with its connection; the parser learns of the end here
    // and may then be done.
    _parser.end_of_input();
    if (_busy && _parser.done()) {
        const ReceivedHttpResponse response = _parser.take();
        return finish(rpc_reply_from(response), false);
    }
    return finish(rpc_failure(RpcOutcome::unreachable, "node " + _endpoint.to_string() + " unreachable: " + why),
                  false);
}

std::optional<RpcReply> NodeSession::expire(Clock::time_point now) {
    if (!_busy || now < _deadline)
        return std::nullopt;
    return finish(rpc_failure(RpcOutcome::unreachable,
                              "node " + _endpoint.to_string() + " unreachable: no answer in time"),
                  false);
}

RpcReply NodeSession::finish(RpcReply reply, bool reusable) {
    _busy = false;
    _reusable = reusable;
    _deadline = Clock::time_point::max();
    return reply;
}
