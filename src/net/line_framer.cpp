/*
 * Turns arbitrary receive pieces into whole lines: push copies up to each line feed into _pending,
 * which carries an unfinished line, or the fact that it is being skipped, to the next call.
 */
#include "net/line_framer.h"

#include <cstring>

LineFramer::Framed LineFramer::push(const uint8_t* data, size_t len) {
    Framed framed;
    const char* next = reinterpret_cast<const char*>(data);
    const char* const end = next + len;
    while (next < end) {
        const char* line_feed = static_cast<const char*>(std::memchr(next, '\n', size_t(end - next)));
        const char* piece_end = line_feed ? line_feed : end;
        if (!_skipping_long_line) {
            // Room is at least 1, as _pending holds at most max_line_length here; with 15990 bytes
            // pending it is 10, and taking all 10 reveals an over-long line without copying the
            // rest.
            const size_t room = max_line_length + 1 - _pending.size();
            const size_t taken = std::min(room, size_t(piece_end - next));
            _pending.append(next, taken);
            if (_pending.size() > max_line_length) {
                _pending.clear();
                _skipping_long_line = true;
                ++framed.lines_skipped;
            }
        }
        if (!line_feed)
            break;
        if (!_skipping_long_line)
            framed.lines.push_back(std::move(_pending));
        _pending.clear();
        _skipping_long_line = false;
        next = line_feed + 1;
    }
    return framed;
}

void LineFramer::reset() {
    _pending.clear();
    _skipping_long_line = false;
}
