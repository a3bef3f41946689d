/*
 * Looks up one host at a time without blocking. start answers a literal address itself, else it
 * opens a c-ares channel and sends the query; from then on the loop alternates watch, deadline and
 * advance until on_answer or the deadline moves _state out of waiting. Answers arrive only inside
 * c-ares calls made from start, advance or release_channel. Since c-ares keeps a raw pointer to
 * the resolver for on_answer, the channel must end no later than the object, which the destructor
 * sees to.
 */
#include "net/name_resolver.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>
#include <mutex>

namespace {

// ares_library_init sets up state for the whole process, so it must not run in two threads at
// once; call_once also lets every start call this.
void initialize_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// c-ares's outcome in the words getaddrinfo gives for the same outcome.
std::string reason_of(int status) {
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
        return gai_strerror(EAI_NONAME);
    case ARES_ENODATA:
        return gai_strerror(EAI_NODATA);
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_ETIMEOUT:
        return gai_strerror(EAI_AGAIN);
    case ARES_EBADFAMILY:
        return gai_strerror(EAI_FAMILY);
    case ARES_ENOMEM:
        return gai_strerror(EAI_MEMORY);
    default:
        return ares_strerror(status);
    }
}

}  // namespace

NameResolver::~NameResolver() { release_channel(); }

void NameResolver::release_channel() {
    if (!_channel)
        return;
    // Outstanding lookups end with ARES_EDESTRUCTION, which on_answer ignores.
    ares_channel channel = _channel;
    // Cleared first, so no callback run by ares_destroy finds a channel that is being destroyed.
    _channel = nullptr;
    ares_destroy(channel);
}

void NameResolver::start(const std::string& host, uint16_t port, int family, const Options& options,
                         Clock::time_point now) {
    release_channel();
    _host = host;
    _timeout = options.timeout;
    _deadline = now + options.timeout;
    _addresses.clear();
    _error.clear();
    // Set before the query goes out: on_answer drops what arrives in any other state, even an
    // answer given at once.
    _state = State::waiting;
    if (const std::optional<SocketAddress> literal = literal_stream_address(host, port)) {
        // With AF_INET, the literal ::1 fails here instead of being sent to DNS as a name.
        if (family == AF_UNSPEC || literal->family() == family) {
            _addresses.push_back(*literal);
            _state = State::done;
        } else {
            finish_failed(gai_strerror(EAI_ADDRFAMILY));
        }
        return;
    }
    initialize_library_once();
    ares_channel channel = nullptr;
    ares_options none{};
    const int initialized = ares_init_options(&channel, &none, 0);
    if (initialized != ARES_SUCCESS) {
        finish_failed(std::string("cannot start the resolver: ") + ares_strerror(initialized));
        return;
    }
    // Held from here on, so that the failing return below leaves the channel to advance, the next
    // start or the destructor.
    _channel = channel;
    if (!options.dns_servers.empty()) {
        const int set = ares_set_servers_ports_csv(channel, options.dns_servers.c_str());
        if (set != ARES_SUCCESS) {
            finish_failed("bad DNS server list \"" + options.dns_servers + "\": " + ares_strerror(set));
            return;
        }
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    // May answer at once (from /etc/hosts), calling on_answer before it returns.
    ares_getaddrinfo(channel, host.c_str(), std::to_string(port).c_str(), &hints, &NameResolver::on_answer, this);
}

// Records the outcome but leaves the channel open, since c-ares is still working on it when it
// calls this; advance releases it afterwards. Each path frees result once.
void NameResolver::on_answer(void* resolver_pointer, int status, int, ares_addrinfo* result) {
    auto* resolver = static_cast<NameResolver*>(resolver_pointer);
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED || resolver->_state != State::waiting) {
        ares_freeaddrinfo(result);
        return;
    }
    if (status != ARES_SUCCESS) {
        ares_freeaddrinfo(result);
        resolver->finish_failed(reason_of(status));
        return;
    }
    for (const ares_addrinfo_node* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
        // An address larger than sockaddr_storage would overrun the copy below.
        if (!node->ai_addr || node->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, node->ai_addr, node->ai_addrlen);
        address.length = node->ai_addrlen;
        resolver->_addresses.push_back(address);
    }
    ares_freeaddrinfo(result);
    if (resolver->_addresses.empty())
        resolver->finish_failed("no address");
    else
        resolver->_state = State::done;
}

void NameResolver::finish_failed(const std::string& reason) {
    _error = cannot_resolve_line(_host, reason);
    _addresses.clear();
    _state = State::failed;
}

void NameResolver::watch(PollSet& set) const {
    if (_state != State::waiting || !_channel)
        return;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // c-ares fills slots from 0, so the first one with neither bit set ends the list.
    const int bits = ares_getsock(_channel, sockets, ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i))
            events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i))
            events |= POLLOUT;
        if (events == 0)
            break;
        set.watch(sockets[i], events);
    }
}

NameResolver::Clock::time_point NameResolver::deadline() const {
    if (_state != State::waiting)
        return Clock::time_point::max();
    if (!_channel)
        return _deadline;
    timeval left{};
    // Null means that c-ares has no query whose time-out is running.
    if (!ares_timeout(_channel, nullptr, &left))
        return _deadline;
    const auto retry = Clock::now() + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
    // With a retry due in 2 s and 10 s left, the loop wakes after 2 s.
    return std::min(retry, _deadline);
}

void NameResolver::advance(const PollSet& set, Clock::time_point now) {
    if (_state == State::waiting && _channel) {
        // The sockets of this pass, taken before any is processed (which can
        // close them).
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(_channel, sockets, ARES_GETSOCK_MAXNUM);
        bool any = false;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM && _state == State::waiting; ++i) {
            const bool readable_wanted = ARES_GETSOCK_READABLE(bits, i);
            const bool writable_wanted = ARES_GETSOCK_WRITABLE(bits, i);
            if (!readable_wanted && !writable_wanted)
                break;
            const short revents = set.revents(sockets[i]);
            // An error or hang-up counts as ready, so that c-ares meets the failure in its own
            // read or write.
            const bool readable = readable_wanted && (revents & (POLLIN | POLLERR | POLLHUP));
            const bool writable = writable_wanted && (revents & (POLLOUT | POLLERR | POLLHUP));
            if (readable || writable) {
                ares_process_fd(_channel, readable ? sockets[i] : ARES_SOCKET_BAD,
                                writable ? sockets[i] : ARES_SOCKET_BAD);
                any = true;
            }
        }
        // Retries and c-ares's own time-outs.
        if (!any && _state == State::waiting)
            ares_process_fd(_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    // Tested after the sockets, so an answer that came in the last pass still wins.
    if (_state == State::waiting && now >= _deadline)
        finish_failed(connect_timed_out_text(_timeout));
    // Outside any callback now, so the channel can be destroyed.
    if (_state != State::waiting)
        release_channel();
}
