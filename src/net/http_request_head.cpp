/*
 * Splits an HTTP/1.x request head into method, target and headers, one byte at a time. feed()
 * gathers bytes in _line up to each LF; end_line() then hands the line to take_request_line()
 * until one has been accepted, and afterwards to take_header(), until an empty line completes the
 * head. Control runs on _state: once it leaves reading, nothing here sets it back, so feed() takes
 * no more bytes. header() may be called only in the complete state.
 */
#include "net/http_request_head.h"

#include <algorithm>
#include <cassert>
#include <cctype>

namespace {

// The characters of a method or header name (RFC 9110 "tchar").
bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Visible characters only: no blank, no control byte.
bool is_visible(std::string_view text) {
    // The cast lets bytes from 0x80 up pass where char is signed.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

bool is_field_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    });
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

size_t HttpRequestHead::feed(std::string_view bytes) {
    size_t taken = 0;
    while (_state == State::reading && taken < bytes.size()) {
        const char c = bytes[taken++];
        // Counted before the test, so byte 8192 is still accepted; byte 8193 ends in too_large and
        // is included in the returned count.
        if (++_bytes > max_bytes) {
            _state = State::too_large;
            break;
        }
        if (c == '\n')
            end_line();
        else
            _line += c;
    }
    return taken;
}

void HttpRequestHead::end_line() {
    // Only one CR goes; another one stays in the line and fails the later checks. A lone LF ends a
    // line too.
    if (!_line.empty() && _line.back() == '\r')
        _line.pop_back();
    const std::string line = std::exchange(_line, {});
    if (!_seen_request_line) {
        // Blank lines before the request line are allowed and skipped.
        if (!line.empty() && !take_request_line(line))
            _state = State::malformed;
        return;
    }
    if (line.empty()) {
        _state = State::complete;
        return;
    }
    // take_header() may already have set too_large, which must not be overwritten with malformed.
    if (!take_header(line) && _state == State::reading)
        _state = State::malformed;
}

bool HttpRequestHead::take_request_line(std::string_view line) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // A third space lands in version and fails there: "GET /a b HTTP/1.1" gives the version "b
    // HTTP/1.1".
    if (!is_token(method) || target.empty() || !is_visible(target) || (target[0] != '/' && target != "*") ||
        (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return false;
    _method = method;
    _target = target;
    _seen_request_line = true;
    return true;
}

bool HttpRequestHead::take_header(std::string_view line) {
    if (_headers.size() == max_headers) {
        _state = State::too_large;
        return false;
    }
    // No blank before the colon and no folded continuation line: both are
    // ways to make two readers disagree about a header.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
        return false;
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (!is_field_value(value))
        return false;
    _headers.emplace_back(line.substr(0, colon), value);
    return true;
}

// The view points into _headers, so it must not outlive this object. A header sent with an empty
// value yields an empty view, not nullopt.
std::optional<std::string_view> HttpRequestHead::header(std::string_view name) const {
    assert(_state == State::complete);
    for (const auto& [field, value] : _headers)
        if (same_name(field, name))
            return std::string_view(value);
    return std::nullopt;
}
