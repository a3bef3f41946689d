/*
 * Maps non-blocking socket calls to an IoResult: bytes moved, closed, failed, or would_block with
 * the poll event to wait for before trying again.
 */
#include "net/plain_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>

#include "net/errno_text.h"

namespace {

// The outcome of a send or receive that moved no bytes.
IoResult failure_of(int error, short wait_events) {
    if (error == EAGAIN || error == EWOULDBLOCK)
        return {IoStatus::would_block, 0, wait_events, {}};
    return {IoStatus::failed, 0, 0, errno_text(error)};
}

}  // namespace

PlainStream::PlainStream(UniqueFd fd) : _fd(std::move(fd)) {
    assert(_fd);
    const int flags = fcntl(_fd.get(), F_GETFL);
    fcntl(_fd.get(), F_SETFL, flags | O_NONBLOCK);
}

IoResult PlainStream::send(std::span<const char> bytes) {
    assert(!bytes.empty());
    for (;;) {
        // MSG_NOSIGNAL makes a write to a connection the peer has closed return EPIPE instead of
        // raising SIGPIPE, which would end the process by default.
        const ssize_t sent = ::send(_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0)
            return {IoStatus::transferred, size_t(sent), 0, {}};
        if (errno != EINTR)
            return failure_of(errno, POLLOUT);
    }
}

IoResult PlainStream::receive(std::span<char> buffer) {
    assert(!buffer.empty());
    for (;;) {
        const ssize_t received = recv(_fd.get(), buffer.data(), buffer.size(), 0);
        if (received > 0)
            return {IoStatus::transferred, size_t(received), 0, {}};
        // Zero means the peer's end of stream only because the buffer is not empty.
        if (received == 0)
            return {IoStatus::closed, 0, 0, {}};
        // Interrupted before any byte moved: try again.
        if (errno != EINTR)
            return failure_of(errno, POLLIN);
    }
}
