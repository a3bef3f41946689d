/*
 * Answers DNS queries on a loopback UDP socket from a background thread, with a reply chosen by
 * the mode. The constructor parses the addresses and binds the socket before it starts the thread.
 * For each query the thread records the client under the mutex, and poke() uses that record from
 * the test's thread to send a stray datagram out of the same socket. The destructor raises the
 * stop flag, joins the thread and then closes the socket, so the thread never polls a closed
 * descriptor.
 */
#include "support/fake_dns_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <vector>

namespace {

// The question section's length (name, type, class) after the 12-byte
// header, or 0 when the query is malformed.
size_t question_length(const uint8_t* query, size_t size) {
    // A name is a run of labels, each a length byte and its characters, ended by a zero byte. For
    // the name "a" (1, 'a', 0) at goes from 12 to 14, and 14 + 5 - 12 gives 7: three bytes of
    // name, two of type, two of class.
    size_t at = 12;
    while (at < size && query[at] != 0)
        at += 1 + query[at];
    return at + 5 <= size ? at + 5 - 12 : 0;
}

}  // namespace

FakeDnsServer::FakeDnsServer(Mode mode, std::vector<std::string> ipv4_answers) : _mode(mode) {
    for (const std::string& text : ipv4_answers) {
        in_addr& address = _ipv4_answers.emplace_back();
        const int parsed = inet_pton(AF_INET, text.c_str(), &address);
        assert(parsed == 1);
        (void)parsed;
    }
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    assert(_fd >= 0);
    // The port stays zero, so the system picks a free one and tests can run side by side.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int bound = bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) |
                      getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
    assert(bound == 0);
    (void)bound;
    _port = ntohs(address.sin_port);
    // Started last, because serve() reads _fd, _mode and _ipv4_answers without a lock.
    _thread = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
    _stop = true;
    _thread.join();
    close(_fd);
}

bool FakeDnsServer::poke() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_asked)
                return sendto(_fd, "no", 2, 0, reinterpret_cast<const sockaddr*>(&_last_client),
                              sizeof _last_client) == 2;
        }
        if (std::chrono::steady_clock::now() > limit)
            return false;
        // poll ignores a negative descriptor, so this is a 10 ms sleep, taken with the mutex
        // released so that serve() can record a client.
        pollfd none{-1, 0, 0};
        poll(&none, 1, 10);
    }
}

void FakeDnsServer::serve() {
    while (!_stop) {
        pollfd ready{_fd, POLLIN, 0};
        // The 20 ms limit bounds how long the destructor waits for the thread to notice _stop.
        if (poll(&ready, 1, 20) != 1)
            continue;
        uint8_t query[512];
        sockaddr_in client{};
        socklen_t client_length = sizeof client;
        const ssize_t size =
            recvfrom(_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&client), &client_length);
        // Drops a failed receive (-1) as well as anything shorter than a DNS header; neither is
        // counted.
        if (size < 12)
            continue;
        ++_queries;
        {
            std::lock_guard lock(_mutex);
            _last_client = client;
            _asked = true;
        }
        const size_t question = question_length(query, size_t(size));
        if (_mode == Mode::silent || question == 0)
            continue;
        // The question ends with type and class, two bytes each. Type 1 is A; an AAAA query gets a
        // reply without error and without records.
        const uint8_t* type = query + 12 + question - 4;
        const bool answer = _mode == Mode::loopback_ipv4 && type[0] == 0 && type[1] == 1;
        // Keeps the query's id and question but cuts off what followed, so the authority and
        // additional counts must be zeroed below.
        std::vector<uint8_t> reply(query, query + 12 + question);
        reply[2] = 0x81;  // a response; recursion desired
        reply[3] = _mode == Mode::not_found ? 0x83 : 0x80;  // recursion available; NXDOMAIN or no error
        reply[4] = 0, reply[5] = 1;
        const size_t answers = answer ? _ipv4_answers.size() : 0;
        reply[6] = 0, reply[7] = uint8_t(answers);
        for (size_t i = 8; i < 12; ++i)
            reply[i] = 0;
        for (size_t i = 0; i < answers; ++i) {
            // The name by pointer to the question; type A, class IN, TTL 60.
            const uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            // in_addr already holds network byte order, so its four bytes go out as they are.
            const auto* address = reinterpret_cast<const uint8_t*>(&_ipv4_answers[i]);
            reply.insert(reply.end(), std::begin(record), std::end(record));
            reply.insert(reply.end(), address, address + 4);
        }
        sendto(_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), client_length);
    }
}
