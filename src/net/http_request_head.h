#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reads an HTTP/1.x request line and its headers, fed in pieces as they
// arrive; the body, if any, is never read. Everything a client sends is
// bounded: the head may hold at most max_bytes and max_headers, so a client
// that streams headers costs a fixed amount of memory, then a 431.
class HttpRequestHead {
public:
    static constexpr size_t max_bytes = 8192;
    static constexpr size_t max_headers = 64;

    enum class State { reading, complete, malformed, too_large };

    // Takes bytes until the head is complete or refused, and returns how many
    // it took; the rest belongs to whatever follows the head.
    size_t feed(std::string_view bytes);
    State state() const { return _state; }
    bool finished() const { return _state != State::reading; }

    // Once complete: the request line's parts and the header fields, names
    // as sent, values without the surrounding blanks.
    const std::string& method() const { return _method; }
    const std::string& target() const { return _target; }
    // The value of the first field of that name (any case); none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
    size_t header_count() const { return _headers.size(); }

private:
    void end_line();
    bool take_request_line(std::string_view line);
    bool take_header(std::string_view line);

    State _state = State::reading;
    size_t _bytes = 0;
    std::string _line;
    bool _seen_request_line = false;
    std::string _method;
    std::string _target;
    std::vector<std::pair<std::string, std::string>> _headers;
};
