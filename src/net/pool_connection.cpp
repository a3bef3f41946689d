/*
 * Takes a pool connection from a host name to an open stream, by way of a SOCKS5 proxy and TLS
 * when these are set, then queues output and collects input. PoolConnection forwards to Steps,
 * where phase picks what watch, deadline and advance do. A stage that finishes calls straight into
 * the next, so one call may cross several phases or end in failure, and phase must be read again
 * after it. The socket passes from _fd to the TLS handshake or the stream. Failure and close both
 * end in release, which keeps unread input.
 */
#include "net/pool_connection.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "net/host_port.h"
#include "net/name_resolver.h"
#include "net/plain_stream.h"
#include "net/socks5.h"
#include "net/tcp_connect.h"
#include "net/tls_stream.h"

namespace {

using Clock = PoolConnection::Clock;
using Phase = PoolConnection::Phase;

// What one advance reads at most, so one pool cannot keep the loop.
constexpr size_t receive_budget = 256 * 1024;

}  // namespace

// phase decides which member is live: _resolver while resolving, _fd while connecting or at the
// proxy, with _exchange for the latter, _tls in the handshake, _stream when open. watch and
// advance use it unchecked, so it must be in place before a phase change returns to the loop.
class PoolConnection::Steps {
public:
    Steps(const PoolUrl& pool, const ConnectionSettings& settings, std::chrono::milliseconds io_timeout,
          Clock::time_point now);

    Phase phase = Phase::resolving;
    Phase failed_in = Phase::resolving;
    std::string error;
    // Set only when the stall deadline passes, not when the queue grows too long.
    bool send_stalled = false;
    // The pool's addresses as text; the proxy's are left out, so it stays empty when the proxy
    // resolves the name.
    std::vector<std::string> resolved;
    std::string connected_address;
    std::optional<TlsFacts> tls_facts;

    void watch(PollSet& set) const;
    Clock::time_point deadline() const;
    void advance(Clock::time_point now);
    bool send(std::string_view bytes, Clock::time_point now);
    size_t queued() const { return _output.size() - _output_sent; }
    // Still works after a failure or close, since release leaves _input alone.
    std::string take_received() { return std::exchange(_input, {}); }
    void advance_resolver(const PollSet& set, Clock::time_point now);

private:
    // Which name the resolver is looking up, and so what comes next.
    enum class Lookup { pool_direct, pool_for_proxy, proxy };

    void start_lookup(Lookup lookup, const std::string& host, uint16_t port, Clock::time_point now);
    void check_lookup(Clock::time_point now);
    void begin_connecting(Clock::time_point now);
    void try_next_address(Clock::time_point now);
    void advance_connect(Clock::time_point now);
    void connected(Clock::time_point now);
    void check_proxy(Clock::time_point now);
    void after_tcp(Clock::time_point now);
    void check_tls(Clock::time_point now);
    void open(std::unique_ptr<Stream> stream, Clock::time_point now);
    void flush(Clock::time_point now);
    void receive();
    void route_failed(const std::string& line, Clock::time_point now);
    void fail(const std::string& line);
    void release();

    const PoolUrl _pool;
    const ConnectionSettings _settings;
    const std::chrono::milliseconds _io_timeout;
    // Shared by connecting, proxy and TLS, each of which sets it anew; a lookup keeps its own
    // deadline in the resolver.
    Clock::time_point _step_deadline = Clock::time_point::max();

    std::unique_ptr<NameResolver> _resolver;
    Lookup _lookup = Lookup::pool_direct;

    // socks5h: the request naming the pool. socks5: the pool's addresses,
    // each asked for over a new proxy connection.
    std::optional<std::vector<uint8_t>> _remote_request;
    std::vector<SocketAddress> _pool_addresses;
    size_t _pool_index = 0;

    // The addresses tried in turn (the pool's or the proxy's).
    std::vector<SocketAddress> _addresses;
    std::string _target;
    size_t _address_index = 0;
    ConnectFailures _failures;
    UniqueFd _fd;

    std::optional<socks5::Exchange> _exchange;
    short _proxy_wait = POLLOUT;
    std::unique_ptr<TlsHandshake> _tls;

    std::unique_ptr<Stream> _stream;
    std::string _output;
    size_t _output_sent = 0;
    Clock::time_point _stall_deadline = Clock::time_point::max();
    // What the stream last asked to wait for; with TLS, a read may need the socket writable and a
    // write may need it readable.
    short _send_wait = POLLOUT;
    short _receive_wait = POLLIN;
    std::string _input;
};

PoolConnection::Steps::Steps(const PoolUrl& pool, const ConnectionSettings& settings,
                             std::chrono::milliseconds io_timeout, Clock::time_point now)
    : _pool(pool), _settings(settings), _io_timeout(io_timeout) {
    if (!_settings.proxy) {
        start_lookup(Lookup::pool_direct, _pool.host, _pool.port, now);
        return;
    }
    if (!_settings.proxy->remote_resolution) {
        start_lookup(Lookup::pool_for_proxy, _pool.host, _pool.port, now);
        return;
    }
    std::string line;
    // The proxy will resolve the pool's name, so only the proxy's own host is looked up. A host
    // for which no request can be made fails before any lookup.
    _remote_request = socks5::connect_request_for_host(_pool.host, _pool.port, line);
    if (!_remote_request) {
        fail(line);
        return;
    }
    start_lookup(Lookup::proxy, _settings.proxy->host, _settings.proxy->port, now);
}

void PoolConnection::Steps::start_lookup(Lookup lookup, const std::string& host, uint16_t port,
                                         Clock::time_point now) {
    phase = Phase::resolving;
    _lookup = lookup;
    _resolver = std::make_unique<NameResolver>();
    _resolver->start(host, port, AF_UNSPEC, {_settings.dns_servers, _settings.connect_timeout}, now);
    // A literal or a name in /etc/hosts may already be done, and a finished resolver gives the
    // loop neither a socket nor a deadline to wake for.
    check_lookup(now);
}

void PoolConnection::Steps::check_lookup(Clock::time_point now) {
    if (_resolver->failed())
        return fail(_resolver->error());
    if (!_resolver->done())
        return;
    // Copied, because resetting the resolver destroys its list, and case pool_for_proxy below
    // makes a new resolver.
    std::vector<SocketAddress> found = _resolver->addresses();
    _resolver.reset();
    if (_lookup != Lookup::proxy)
        for (const SocketAddress& address : found)
            resolved.push_back(socket_address_text(address));
    switch (_lookup) {
    case Lookup::pool_direct:
        _addresses = std::move(found);
        _target = host_and_port(_pool.host, _pool.port);
        return begin_connecting(now);
    case Lookup::pool_for_proxy:
        _pool_addresses = std::move(found);
        _pool_index = 0;
        return start_lookup(Lookup::proxy, _settings.proxy->host, _settings.proxy->port, now);
    case Lookup::proxy:
        _addresses = std::move(found);
        _target = "SOCKS5 proxy " + host_and_port(_settings.proxy->host, _settings.proxy->port);
        return begin_connecting(now);
    }
}

// Also entered from route_failed, for a further pool address: the proxy's addresses are then tried
// again from the first, with the earlier failures dropped.
void PoolConnection::Steps::begin_connecting(Clock::time_point now) {
    phase = Phase::connecting;
    _address_index = 0;
    _failures = ConnectFailures();
    try_next_address(now);
}

void PoolConnection::Steps::try_next_address(Clock::time_point now) {
    for (; _address_index < _addresses.size(); ++_address_index) {
        std::string why;
        _fd = begin_connect(_addresses[_address_index], why);
        if (_fd) {
            _step_deadline = now + _settings.connect_timeout;
            // The connect may already have ended; if it failed, advance_connect raises
            // _address_index and calls back here, so the recursion ends when the addresses run
            // out.
            return advance_connect(now);
        }
        _failures.add(_addresses[_address_index], why);
    }
    route_failed(_failures.line(_target), now);
}

// Its own poll of the one socket, without waiting: the loop's poll set may
// speak of an earlier socket with the same number.
void PoolConnection::Steps::advance_connect(Clock::time_point now) {
    pollfd entry{_fd.get(), POLLOUT, 0};
    // Writable or in error: the attempt has ended, and connect_outcome tells which way. This comes
    // before the deadline test, so a connection made just in time counts.
    if (poll(&entry, 1, 0) == 1) {
        const std::string why = connect_outcome(_fd.get());
        if (why.empty())
            return connected(now);
        _failures.add(_addresses[_address_index], why);
    } else if (now >= _step_deadline) {
        _failures.add(_addresses[_address_index], connect_timed_out_text(_settings.connect_timeout));
    } else {
        return;
    }
    _fd.reset();
    ++_address_index;
    try_next_address(now);
}

void PoolConnection::Steps::connected(Clock::time_point now) {
    configure_pool_socket(_fd.get());
    // Names the pool's end, never the proxy's, and is set before proxy or TLS have answered, so a
    // value here does not mean that the connection opened.
    connected_address = !_settings.proxy ? socket_address_text(_addresses[_address_index])
                        : _remote_request ? host_and_port(_pool.host, _pool.port)
                                          : socket_address_text(_pool_addresses[_pool_index]);
    if (!_settings.proxy)
        return after_tcp(now);
    if (_remote_request) {
        _exchange.emplace(*_remote_request, host_and_port(_pool.host, _pool.port));
    } else {
        const SocketAddress& address = _pool_addresses[_pool_index];
        _exchange.emplace(socks5::connect_request_for_address(address), socket_address_text(address));
    }
    phase = Phase::proxy;
    _step_deadline = now + _settings.connect_timeout;
    _proxy_wait = _exchange->step(_fd.get());
    check_proxy(now);
}

// While the exchange is neither done nor failed this does nothing. A failure may still move on to
// another pool address, which a TLS failure does not.
void PoolConnection::Steps::check_proxy(Clock::time_point now) {
    if (_exchange->done()) {
        _exchange.reset();
        return after_tcp(now);
    }
    if (_exchange->failed()) {
        const std::string line = _exchange->error();
        _exchange.reset();
        _fd.reset();
        route_failed(line, now);
    }
}

void PoolConnection::Steps::after_tcp(Clock::time_point now) {
    // From here the stream or the handshake owns the socket, and _fd is empty.
    if (!_pool.tls)
        return open(std::make_unique<PlainStream>(std::move(_fd)), now);
    phase = Phase::tls_handshake;
    _step_deadline = now + _settings.connect_timeout;
    _tls = std::make_unique<TlsHandshake>(std::move(_fd), _pool.host, _settings.tls);
    _tls->advance();
    check_tls(now);
}

void PoolConnection::Steps::check_tls(Clock::time_point now) {
    if (_tls->status() == TlsHandshake::Status::failed)
        return fail(_tls->error());
    if (_tls->status() == TlsHandshake::Status::done) {
        std::unique_ptr<TlsStream> stream = _tls->take_stream();
        tls_facts = stream->facts();
        _tls.reset();
        open(std::move(stream), now);
    }
}

void PoolConnection::Steps::open(std::unique_ptr<Stream> stream, Clock::time_point) {
    phase = Phase::open;
    _step_deadline = Clock::time_point::max();
    _stream = std::move(stream);
    // Bytes may have arrived along with the end of the handshake, so phase can already be closed
    // or failed when this returns.
    receive();
}

// socks5 with the pool resolved here: the next of its addresses, over a new
// proxy connection. Else the route has failed.
void PoolConnection::Steps::route_failed(const std::string& line, Clock::time_point now) {
    // With three pool addresses, failures at index 0 and 1 go on to the next and one at 2 ends the
    // connection with that last line.
    if (_settings.proxy && !_remote_request && _pool_index + 1 < _pool_addresses.size()) {
        ++_pool_index;
        return begin_connecting(now);
    }
    fail(line);
}

void PoolConnection::Steps::fail(const std::string& line) {
    failed_in = phase;
    phase = Phase::failed;
    // line may refer to text inside _resolver or _tls, which release destroys, so the copy has to
    // come first.
    error = line;
    release();
}

void PoolConnection::Steps::release() {
    _resolver.reset();
    _exchange.reset();
    _tls.reset();
    _stream.reset();
    _fd.reset();
    _output.clear();
    _output_sent = 0;
    _step_deadline = Clock::time_point::max();
    _stall_deadline = Clock::time_point::max();
}

void PoolConnection::Steps::watch(PollSet& set) const {
    switch (phase) {
    case Phase::resolving:
        _resolver->watch(set);
        break;
    case Phase::connecting:
        set.watch(_fd.get(), POLLOUT);
        break;
    case Phase::proxy:
        set.watch(_fd.get(), _proxy_wait);
        break;
    case Phase::tls_handshake:
        set.watch(_tls->fd(), _tls->wait_events());
        break;
    case Phase::open:
        // _send_wait is added only while output waits: an idle socket is nearly always writable
        // and would wake every pass.
        set.watch(_stream->fd(), short(_receive_wait | (queued() > 0 ? _send_wait : 0)));
        break;
    case Phase::closed:
    case Phase::failed:
        break;
    }
}

Clock::time_point PoolConnection::Steps::deadline() const {
    switch (phase) {
    case Phase::resolving:
        return _resolver->deadline();
    case Phase::connecting:
    case Phase::proxy:
    case Phase::tls_handshake:
        return _step_deadline;
    case Phase::open:
        // Decrypted bytes wait inside the stream, where poll cannot see them:
        // a time long past (not min(), which overflows when subtracted from).
        if (_stream->has_buffered_input())
            return Clock::time_point();
        return queued() > 0 ? _stall_deadline : Clock::time_point::max();
    case Phase::closed:
    case Phase::failed:
        break;
    }
    return Clock::time_point::max();
}

// check_lookup can destroy or replace the resolver, so it runs once the resolver's own advance has
// returned.
void PoolConnection::Steps::advance_resolver(const PollSet& set, Clock::time_point now) {
    _resolver->advance(set, now);
    check_lookup(now);
}

void PoolConnection::Steps::advance(Clock::time_point now) {
    switch (phase) {
    case Phase::connecting:
        return advance_connect(now);
    case Phase::proxy:
        _proxy_wait = _exchange->step(_fd.get());
        // The step comes first, so a reply that arrives in the last pass beats the time-out; the
        // TLS case below follows the same order.
        if (!_exchange->done() && !_exchange->failed() && now >= _step_deadline)
            _exchange->fail("timed out");
        return check_proxy(now);
    case Phase::tls_handshake:
        _tls->advance();
        if (_tls->wait_events() != 0 && now >= _step_deadline)
            _tls->fail("timed out");
        return check_tls(now);
    case Phase::open:
        flush(now);
        // flush may have failed and released the stream that receive would use.
        if (phase == Phase::open)
            receive();
        if (phase == Phase::open && queued() > 0 && now >= _stall_deadline) {
            send_stalled = true;
            fail("the pool took none of the queued bytes for " + seconds_text(_io_timeout));
        }
        return;
    case Phase::resolving:
    case Phase::closed:
    case Phase::failed:
        return;
    }
}

bool PoolConnection::Steps::send(std::string_view bytes, Clock::time_point now) {
    if (phase != Phase::open)
        return false;
    // Started only by the first queued byte: if each send moved it, a busy sender would hide a
    // pool that reads nothing.
    if (queued() == 0)
        _stall_deadline = now + _io_timeout;
    _output.append(bytes);
    flush(now);
    // Counted after the flush, so only what the socket did not take is held against the limit.
    if (phase == Phase::open && queued() > max_queued_output)
        fail("more than " + std::to_string(max_queued_output) + " bytes wait for the pool to read them");
    return phase == Phase::open;
}

void PoolConnection::Steps::flush(Clock::time_point now) {
    bool progress = false;
    while (queued() > 0) {
        const IoResult result = _stream->send(std::span(_output).subspan(_output_sent));
        if (result.status == IoStatus::transferred) {
            _output_sent += result.bytes;
            progress = true;
        } else if (result.status == IoStatus::would_block) {
            _send_wait = result.wait_events;
            break;
        } else {
            return fail(result.status == IoStatus::closed ? "the pool closed the connection" : result.error);
        }
    }
    // Any byte taken renews the whole time-out, so a slow pool is not a stalled one.
    if (progress)
        _stall_deadline = now + _io_timeout;
    if (queued() == 0) {
        _output.clear();
        _output_sent = 0;
    } else if (_output_sent >= _output.size() / 2) {
        // Erasing moves the unsent tail. Waiting until half is sent keeps each move no larger than
        // what it frees: with 1000 bytes, 400 sent stay, while at 600 the last 400 move to the
        // front.
        _output.erase(0, _output_sent);
        _output_sent = 0;
    }
}

void PoolConnection::Steps::receive() {
    char buffer[16 * 1024];
    // 256 KiB is 16 full buffers. Whatever is left keeps the socket readable, or shows in
    // has_buffered_input, so the next pass goes on without waiting. The size asked for is never 0.
    for (size_t taken = 0; taken < receive_budget;) {
        const IoResult result = _stream->receive(std::span(buffer, std::min(sizeof buffer, receive_budget - taken)));
        switch (result.status) {
        case IoStatus::transferred:
            _input.append(buffer, result.bytes);
            taken += result.bytes;
            // Needed when the budget ends the loop, as no would_block then renews it.
            _receive_wait = POLLIN;
            break;
        case IoStatus::would_block:
            _receive_wait = result.wait_events;
            return;
        case IoStatus::closed:
            // Not fail: an orderly end by the pool leaves error empty.
            failed_in = phase;
            phase = Phase::closed;
            release();
            return;
        case IoStatus::failed:
            return fail(result.error);
        }
    }
}

PoolConnection::PoolConnection(const PoolUrl& pool, const ConnectionSettings& settings,
                               std::chrono::milliseconds io_timeout, Clock::time_point now)
    : _steps(std::make_unique<Steps>(pool, settings, io_timeout, now)) {}

PoolConnection::~PoolConnection() = default;

PoolConnection::Phase PoolConnection::phase() const { return _steps->phase; }
// The stored value is meaningful only after an end; before that it is still the initial resolving,
// so the current phase is given.
PoolConnection::Phase PoolConnection::failed_in() const {
    return _steps->phase == Phase::failed || _steps->phase == Phase::closed ? _steps->failed_in : _steps->phase;
}
const std::string& PoolConnection::error() const { return _steps->error; }
bool PoolConnection::send_stalled() const { return _steps->send_stalled; }
void PoolConnection::watch(PollSet& set) const { _steps->watch(set); }
PoolConnection::Clock::time_point PoolConnection::deadline() const { return _steps->deadline(); }

void PoolConnection::advance(const PollSet& set, Clock::time_point now) {
    // Only the resolver needs the poll set; the other phases just try their socket, ready or not.
    if (_steps->phase == Phase::resolving)
        _steps->advance_resolver(set, now);
    else
        _steps->advance(now);
}

bool PoolConnection::send(std::string_view bytes, Clock::time_point now) { return _steps->send(bytes, now); }
std::string PoolConnection::take_received() { return _steps->take_received(); }
size_t PoolConnection::queued_output() const { return _steps->queued(); }
const std::vector<std::string>& PoolConnection::resolved_addresses() const { return _steps->resolved; }
const std::string& PoolConnection::connected_address() const { return _steps->connected_address; }
const std::optional<TlsFacts>& PoolConnection::tls_facts() const { return _steps->tls_facts; }
