#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Cuts the pool's byte stream into lines, wherever the receives happen to end.
// A line longer than the buffer cannot be held: it is skipped up to its end.
class LineFramer {
public:
    // The longest line kept, without its line feed.
    static constexpr size_t max_line_length = 15999;

    struct Framed {
        // Complete lines in arrival order, without the line feed.
        std::vector<std::string> lines;
        // How many over-long lines began being skipped in this piece.
        size_t lines_skipped = 0;
    };

    Framed push(const uint8_t* data, size_t len);
    // Forgets a partial line, as when the connection that sent it ends.
    void reset();
    size_t buffered() const { return _pending.size(); }

private:
    std::string _pending;
    bool _skipping_long_line = false;
};
