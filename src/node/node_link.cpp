/*
 * Carries one call at a time over a connection that can be kept for the next one. A request goes
 * out at once if the connection is open; otherwise advance sends it when the connection opens,
 * then feeds received bytes to the session until a reply comes out. The caller polls with watch
 * and deadline and runs advance until it returns the reply. A lost connection or a 401 can make
 * the link send the same call again by itself, still under the first deadline.
 */
#include "node/node_link.h"

#include <cassert>

namespace {

using Phase = PoolConnection::Phase;

}  // namespace

// _session is built from the member because the parameter has been moved from by then; this needs
// _endpoint declared before _session.
NodeLink::NodeLink(NodeEndpoint endpoint, NodeCredentials credentials, ConnectionSettings settings)
    : _endpoint(std::move(endpoint)),
      _credentials(std::move(credentials)),
      _settings(std::move(settings)),
      _session(_endpoint) {}

void NodeLink::call(const std::string& method, const nlohmann::json& params, std::chrono::milliseconds timeout,
                    Clock::time_point now) {
    assert(!busy());
    _method = method;
    _params = params;
    _call_deadline = now + timeout;
    _sent_again_after_close = false;
    _sent_again_with_cookie = false;
    // The flag is set only on success, so after a failed read the next call tries the file again.
    if (!_credentials.cookie_file.empty() && !_cookie_loaded) {
        const std::string problem = load_cookie(_credentials);
        if (!problem.empty()) {
            _early_failure = rpc_failure(RpcOutcome::unauthorized, problem);
            return;
        }
        _cookie_loaded = true;
    }
    send_request(now);
}

void NodeLink::send_request(Clock::time_point now) {
    _request = _session.begin(_credentials, _method, _params, _call_deadline);
    _request_sent = false;
    // Noted before connect fills _connection; connection_ended resends only a request that began
    // on an existing connection.
    _reused = _connection != nullptr;
    if (!_connection)
        connect(now);
    if (_connection->phase() == Phase::open) {
        _request_sent = true;
        _connection->send(_request, now);
    }
}

void NodeLink::connect(Clock::time_point now) {
    PoolUrl url;
    url.protocol = _endpoint.tls ? "https" : "http";
    url.host = _endpoint.host;
    url.port = _endpoint.port;
    url.tls = _endpoint.tls;
    _session.restart();
    _connection = std::make_unique<PoolConnection>(url, _settings, _settings.connect_timeout, now);
}

void NodeLink::close() {
    _connection.reset();
    _early_failure.reset();
    if (_session.busy())
        _session.connection_lost("closed");
    _session.restart();
}

void NodeLink::watch(PollSet& set) const {
    if (_connection)
        _connection->watch(set);
}

NodeLink::Clock::time_point NodeLink::deadline() const {
    // The clock's epoch is a time already past, so the waiting reply is due at once.
    if (_early_failure)
        return Clock::time_point();
    const Clock::time_point connection = _connection ? _connection->deadline() : Clock::time_point::max();
    return std::min(connection, _session.deadline());
}

std::optional<RpcReply> NodeLink::advance(const PollSet& set, Clock::time_point now) {
    if (_early_failure)
        return std::exchange(_early_failure, std::nullopt);
    if (!_connection)
        return std::nullopt;
    _connection->advance(set, now);
    if (_connection->phase() == Phase::open && _session.busy() && !_request_sent) {
        _request_sent = true;
        _connection->send(_request, now);
    }
    // Input is handled before the phase, so an answer that arrived just before the node closed the
    // connection still counts.
    const std::string received = _connection->take_received();
    if (!received.empty()) {
        const bool was_busy = _session.busy();
        std::optional<RpcReply> reply = _session.receive(received);
        if (reply)
            return finish(std::move(*reply), now);
        // Bytes nobody asked for: the connection cannot be trusted.
        if (!was_busy) {
            _connection.reset();
            return std::nullopt;
        }
    }
    const Phase phase = _connection->phase();
    if (phase == Phase::closed || phase == Phase::failed)
        return connection_ended(now);
    // Checked last, so an answer completed in this round wins over the timeout. The connection
    // goes too, since a late answer could be taken for the next call's.
    if (std::optional<RpcReply> late = _session.expire(now)) {
        _connection.reset();
        return late;
    }
    return std::nullopt;
}

// An idle connection the node closed is simply dropped. A call on a reused
// connection that got no byte of its answer is sent again on a new one: the
// node may have closed the idle connection as the call went out.
std::optional<RpcReply> NodeLink::connection_ended(Clock::time_point now) {
    const std::string why = _connection->phase() == Phase::closed ? "the node closed the connection"
                                                                  : _connection->error();
    const bool reused = _reused;
    _connection.reset();
    if (!_session.busy())
        return std::nullopt;
    if (reused && !_sent_again_after_close && !_session.answer_begun()) {
        _sent_again_after_close = true;
        // Ends the call in the session before send_request begins it again; the failure reply
        // returned here is not passed on.
        _session.connection_lost(why);
        send_request(now);
        return std::nullopt;
    }
    return finish(_session.connection_lost(why), now);
}

// A restarted node has written a new cookie: read it and try once more.
std::optional<RpcReply> NodeLink::finish(RpcReply reply, Clock::time_point now) {
    if (!_session.reusable())
        _connection.reset();
    if (reply.outcome == RpcOutcome::unauthorized && !_credentials.cookie_file.empty() && !_sent_again_with_cookie) {
        const std::string old_password = _credentials.password;
        const std::string problem = load_cookie(_credentials);
        if (!problem.empty())
            return rpc_failure(RpcOutcome::unauthorized, problem);
        // The same password would only earn the same 401, so that reply is passed on. A changed
        // one is tried once per call.
        if (_credentials.password != old_password) {
            _sent_again_with_cookie = true;
            send_request(now);
            return std::nullopt;
        }
    }
    return reply;
}
