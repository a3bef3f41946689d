#pragma once

#include "base/unique_fd.h"
#include "net/stream.h"

// A connected TCP socket as a stream; the descriptor is made non-blocking.
class PlainStream : public Stream {
public:
    explicit PlainStream(UniqueFd fd);

    IoResult send(std::span<const char> bytes) override;
    IoResult receive(std::span<char> buffer) override;
    bool has_buffered_input() const override { return false; }
    int fd() const override { return _fd.get(); }

private:
    UniqueFd _fd;
};
