#pragma once

#include <cstddef>
#include <span>
#include <string>

enum class IoStatus { transferred, would_block, closed, failed };

struct IoResult {
    IoStatus status = IoStatus::failed;
    // Bytes sent or received, when transferred.
    size_t bytes = 0;
    // When would_block: the poll events (POLLIN, POLLOUT) to wait for on
    // fd() before trying again. TLS can need to write in order to read.
    short wait_events = 0;
    // When failed: what happened, in one line.
    std::string error;
};

// The connection to the pool as the session sees it: plain TCP or TLS,
// directly or through a proxy. Never blocks; closed when destroyed.
class Stream {
public:
    virtual ~Stream() = default;

    // Sends as many bytes as fit now (at least one when transferred). After
    // would_block, try again starting with the same bytes.
    virtual IoResult send(std::span<const char> bytes) = 0;
    // Receives what is there, up to the buffer's size; closed when the pool
    // ended the connection.
    virtual IoResult receive(std::span<char> buffer) = 0;
    // True when received bytes wait inside the stream, where poll on fd()
    // does not see them: receive before polling again.
    virtual bool has_buffered_input() const = 0;
    // The socket, for poll.
    virtual int fd() const = 0;
};
