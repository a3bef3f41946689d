#include "net/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>

#include "net/errno_text.h"
#include "net/poll_set.h"

namespace {

// As deep as the system allows: pending connections cost the kernel, not
// the miner's descriptors, and a fresh client behind a flood of them is not
// dropped to wait for a SYN retry.
constexpr int listen_backlog = SOMAXCONN;
// Accepts per pass, so that a flood of connections cannot starve the others.
constexpr int accepts_per_pass = 64;
constexpr std::chrono::seconds accept_pause{1};

UniqueFd listening_socket(const std::string& host, uint16_t port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int failed = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); failed != 0) {
        why = gai_strerror(failed);
        return UniqueFd();
    }
    UniqueFd fd;
    for (const addrinfo* address = found; address; address = address->ai_next) {
        fd.reset(socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            why = errno_text(errno);
            continue;
        }
        // A restart rebinds at once; no SO_REUSEPORT, which would let a
        // second miner share the port unnoticed.
        const int yes = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd.get(), address->ai_addr, address->ai_addrlen) == 0 && listen(fd.get(), listen_backlog) == 0)
            break;
        why = errno_text(errno);
        fd.reset();
    }
    freeaddrinfo(found);
    return fd;
}

uint16_t bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

HttpServer::HttpServer(HttpServerLimits limits, HttpClients::Answerer answer,
                       std::function<void(const std::string&)> report)
    : _clients(limits, std::move(answer)), _report(std::move(report)) {}

HttpServer::~HttpServer() {
    if (_thread.joinable()) {
        _stop.request();
        _thread.join();
    }
}

bool HttpServer::bind(const std::string& host, uint16_t port, std::string& error) {
    assert(!_listener);
    _listener = listening_socket(host, port, error);
    if (!_listener)
        return false;
    _port = bound_port(_listener.get());
    return true;
}

void HttpServer::start() {
    assert(_listener && !_thread.joinable());
    _thread = std::thread([this] { run(); });
}

void HttpServer::run() {
    PollSet poll_set;
    while (!_stop.requested()) {
        poll_set.clear();
        poll_set.watch(_stop.wake_fd(), POLLIN);
        Clock::time_point wake = _clients.next_deadline();
        if (Clock::now() >= _accept_paused_until)
            poll_set.watch(_listener.get(), POLLIN);
        else
            wake = std::min(wake, _accept_paused_until);
        for (const int fd : _clients.ids())
            poll_set.watch(fd, short((_clients.wants_read(fd) ? POLLIN : 0) |
                                     (_clients.wants_write(fd) ? POLLOUT : 0)));
        poll_set.wait_until(wake);

        const Clock::time_point now = Clock::now();
        for (const int fd : _clients.ids())
            if (const short revents = poll_set.revents(fd))
                serve_client(fd, revents, now);
        for (const int fd : _clients.take_expired(now))
            _sockets.erase(fd);
        if (poll_set.revents(_listener.get()) & POLLIN)
            accept_clients(now);
    }
}

void HttpServer::serve_client(int fd, short revents, Clock::time_point now) {
    if (_clients.wants_write(fd) && (revents & (POLLOUT | POLLERR | POLLHUP)))
        write_to(fd, now);
    else if (_clients.wants_read(fd) && (revents & (POLLIN | POLLERR | POLLHUP)))
        read_from(fd, now);
}

void HttpServer::read_from(int fd, Clock::time_point now) {
    std::array<char, 4096> buffer;
    const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
    if (count > 0)
        return _clients.received(fd, std::string_view(buffer.data(), size_t(count)), now);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    close_client(fd);
}

// A client that went away (EPIPE, a reset) is just closed: MSG_NOSIGNAL, and
// SIGPIPE ignored process-wide, keep it from ending the miner.
void HttpServer::write_to(int fd, Clock::time_point now) {
    const std::string_view output = _clients.output(fd);
    const ssize_t count = send(fd, output.data(), output.size(), MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (count < 0)
        return close_client(fd);
    if (_clients.sent(fd, size_t(count), now))
        shutdown(fd, SHUT_WR);
}

void HttpServer::accept_clients(Clock::time_point now) {
    for (int accepted = 0; accepted < accepts_per_pass; ++accepted) {
        UniqueFd fd(accept4(_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd && (errno == ECONNABORTED || errno == EINTR))
            continue;
        if (!fd && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (!fd)
            return pause_accepting(errno, now);
        _accept_trouble_reported = false;
        const int id = fd.get();
        if (const std::optional<int> evicted = _clients.admit(id, now))
            _sockets.erase(*evicted);
        _sockets.emplace(id, std::move(fd));
        // A request that came with the connection is taken now, before later
        // arrivals of this flood could push it out.
        read_from(id, now);
    }
}

// Out of descriptors (or kernel memory): the pending connections wait in the
// kernel's queue, and the miner's other work goes on. One line per shortage.
void HttpServer::pause_accepting(int error, Clock::time_point now) {
    if (!_accept_trouble_reported)
        _report("[api] cannot accept a connection: " + errno_text(error) + "; trying again every second");
    _accept_trouble_reported = true;
    _accept_paused_until = now + accept_pause;
}

void HttpServer::close_client(int fd) {
    _clients.remove(fd);
    _sockets.erase(fd);
}
