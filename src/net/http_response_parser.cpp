/*
 * Turns a byte stream into HTTP responses with a state machine. feed() appends to _buffer, and
 * advance() runs the step for the current _state until a step lacks bytes or the response is done
 * or failed. Each step passes control on by changing _state, and begin_body() picks the body's
 * framing from the status and headers. Bytes past a complete response stay in _buffer until take()
 * hands that response out and starts on the next. A failure is final: later input is dropped.
 */
#include "net/http_response_parser.h"

#include <algorithm>
#include <cassert>
#include <charconv>

namespace {

// A chunk-size line longer than this is no size: 16 hex digits plus extensions.
constexpr size_t max_chunk_line = 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// True when a comma-separated header value names this token.
bool lists_token(std::string_view value, std::string_view token) {
    // With "keep-alive, close" the first piece is "keep-alive"; the prefix up to and including the
    // comma is dropped, and " close" is trimmed before it is compared.
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (same_word(trim_spaces(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool decimal_size(std::string_view text, size_t& value) {
    // Nineteen digits stay below the 64-bit maximum, which has twenty. Signs and blanks are
    // refused as well.
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
}

}  // namespace

const std::string* ReceivedHttpResponse::header(std::string_view name) const {
    // The pointer leads into headers, so it is valid only while that vector is unchanged.
    for (const auto& [key, value] : headers)
        if (same_word(key, name))
            return &value;
    return nullptr;
}

void HttpResponseParser::feed(std::string_view bytes) {
    if (_state == State::failed)
        return;
    _buffer.append(bytes);
    advance();
}

void HttpResponseParser::end_of_input() {
    // This is the one state in which the close itself marks the end of the body.
    if (_state == State::body_until_close)
        return finish();
    if (_state == State::done || _state == State::failed || idle())
        return;
    fail("the connection closed in the middle of a response");
}

ReceivedHttpResponse HttpResponseParser::take() {
    assert(done());
    ReceivedHttpResponse response = std::exchange(_response, {});
    _state = State::status_line;
    // The head budget starts afresh for each response taken.
    _head_bytes = 0;
    // The next response may already be in _buffer, so done() can be true again on return.
    advance();
    return response;
}

void HttpResponseParser::advance() {
    std::string line;
    // Each turn uses up input, changes state or returns. A step that fails needs no check here, as
    // the next turn stops at the failed case.
    for (;;) {
        switch (_state) {
        case State::status_line:
            if (!take_line(line))
                return;
            read_status_line(line);
            break;
        case State::header_line:
            if (!take_line(line))
                return;
            read_header_line(line);
            break;
        case State::body_length:
            // The state stays body_length only while bytes are missing. A Content-Length of 0
            // finishes here without further input.
            read_body_bytes(State::done);
            if (_state == State::body_length)
                return;
            break;
        case State::chunk_size:
            if (!take_line(line))
                return;
            read_chunk_size(line);
            break;
        case State::chunk_data:
            read_body_bytes(State::chunk_end);
            if (_state == State::chunk_data)
                return;
            break;
        case State::chunk_end:
            if (!take_line(line))
                return;
            // Only the CRLF may follow the chunk's data: "5", CRLF, "helloX", CRLF leaves "X" here
            // and fails.
            if (!line.empty())
                return fail("a chunk is longer than its size");
            _state = State::chunk_size;
            break;
        case State::trailer_line:
            // Trailers are read and dropped, but still count against the head limit.
            if (!take_line(line))
                return;
            if (line.empty())
                return finish();
            break;
        case State::body_until_close:
            append_body(_buffer);
            _buffer.clear();
            return;
        case State::done:
        case State::failed:
            return;
        }
    }
}

bool HttpResponseParser::take_line(std::string& line) {
    const bool in_chunk_line = _state == State::chunk_size || _state == State::chunk_end;
    // Head lines share one budget, CRLFs included: with 65000 of 65536 bytes used, 536 remain.
    // Each chunk line gets the full max_chunk_line instead, so a body of many chunks does not use
    // up the head's budget.
    const size_t budget = in_chunk_line ? max_chunk_line : _limits.max_head_bytes - std::min(_head_bytes, _limits.max_head_bytes);
    const size_t end = _buffer.find("\r\n");
    if (end == std::string::npos) {
        // Without this test, a line that never ends would keep _buffer growing.
        if (_buffer.size() > budget)
            fail(in_chunk_line ? "a chunk size line is too long" : "the response head is over the limit");
        return false;
    }
    if (end + 2 > budget) {
        fail(in_chunk_line ? "a chunk size line is too long" : "the response head is over the limit");
        return false;
    }
    line.assign(_buffer, 0, end);
    _buffer.erase(0, end + 2);
    if (!in_chunk_line)
        _head_bytes += end + 2;
    // The line was cut at the first CRLF, so a CR or LF still in it is a bare one. The explicit
    // length 3 keeps the NUL in the set.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        fail("a bare CR, LF or NUL in the response");
        return false;
    }
    return true;
}

void HttpResponseParser::read_status_line(const std::string& line) {
    // "HTTP/1.1 200 OK": the version, a space, three digits, then a space and
    // a reason (which may be empty) or nothing.
    const bool version11 = line.starts_with("HTTP/1.1 ");
    const bool version10 = line.starts_with("HTTP/1.0 ");
    if (!version11 && !version10)
        return fail("the response does not start with HTTP/1.1 or HTTP/1.0");
    // The matched prefix is nine characters long, so position 9 is in range even when nothing
    // follows it.
    const std::string_view code = std::string_view(line).substr(9, 3);
    // "HTTP/1.1 200" passes without a reason, while "HTTP/1.1 2000" fails because line[12] is not
    // a space.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        code[0] == '0' || (line.size() > 12 && line[12] != ' '))
        return fail("the status line has no three-digit status");
    _http10 = version10;
    _response = ReceivedHttpResponse();
    _response.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    _response.keep_alive = !_http10;
    _state = State::header_line;
}

void HttpResponseParser::read_header_line(const std::string& line) {
    if (line.empty())
        return begin_body();
    if (line.front() == ' ' || line.front() == '\t')
        return fail("a folded header line");
    const size_t colon = line.find(':');
    // The blank in "Host : x" is no token character, so such a line fails.
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + std::ptrdiff_t(colon), is_token_char))
        return fail("a header line without a valid name");
    if (_response.headers.size() == _limits.max_headers)
        return fail("more than " + std::to_string(_limits.max_headers) + " headers");
    _response.headers.emplace_back(line.substr(0, colon), std::string(trim_spaces(std::string_view(line).substr(colon + 1))));
}

void HttpResponseParser::begin_body() {
    if (const std::string* connection = _response.header("Connection")) {
        // "close" is tested first and wins when both words are listed.
        if (lists_token(*connection, "close"))
            _response.keep_alive = false;
        else if (_http10 && lists_token(*connection, "keep-alive"))
            _response.keep_alive = true;
    }
    // _head_bytes is not reset, so interim heads share one budget with the final response and an
    // endless run of them fails.
    if (_response.status < 200) {
        // An interim response: the real one follows.
        _state = State::status_line;
        return;
    }
    const std::string* coding = _response.header("Transfer-Encoding");
    const std::string* length = _response.header("Content-Length");
    // These end with the head whatever Content-Length says. Waiting for a body would take bytes of
    // the next response.
    if (_response.status == 204 || _response.status == 304)
        return finish();
    if (coding) {
        if (length)
            return fail("both Transfer-Encoding and Content-Length");
        // The whole value must match, so "gzip, chunked" is refused.
        if (!same_word(trim_spaces(*coding), "chunked"))
            return fail("an unsupported Transfer-Encoding");
        _state = State::chunk_size;
        return;
    }
    if (length) {
        // Repeated lengths are compared as text: "5" twice passes, "5" and "05" do not.
        for (const auto& [name, value] : _response.headers)
            if (same_word(name, "Content-Length") && value != *length)
                return fail("Content-Length headers that disagree");
        if (!decimal_size(*length, _remaining))
            return fail("a Content-Length that is not a number");
        if (_remaining > _limits.max_body_bytes)
            return fail("a body over the limit");
        _state = State::body_length;
        return;
    }
    // Only the close ends this body, so the connection cannot carry another response.
    _response.keep_alive = false;
    _state = State::body_until_close;
}

void HttpResponseParser::read_chunk_size(const std::string& line) {
    const std::string_view size_text = trim_spaces(std::string_view(line).substr(0, line.find(';')));
    size_t size = 0;
    const auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // from_chars() stops at the first character that is not hex, so end must reach the end of the
    // text: "1a;x=y" gives 26, while "0x10" stops at the x and fails.
    if (size_text.empty() || size_text.size() > 16 || error != std::errc() || end != size_text.data() + size_text.size())
        return fail("a chunk size that is not hex");
    // Subtracting avoids the overflow that adding a huge size could cause. The body is kept within
    // the limit, so the difference cannot wrap.
    if (size > _limits.max_body_bytes - _response.body.size())
        return fail("a body over the limit");
    if (size == 0) {
        _state = State::trailer_line;
        return;
    }
    _remaining = size;
    _state = State::chunk_data;
}

void HttpResponseParser::read_body_bytes(State next) {
    // With 10 bytes remaining and 4 buffered, 4 are taken, 6 remain and the state is kept for the
    // next feed().
    const size_t count = std::min(_remaining, _buffer.size());
    append_body(std::string_view(_buffer).substr(0, count));
    _buffer.erase(0, count);
    _remaining -= count;
    // append_body() may have failed; without the second test, that failure would be overwritten by
    // the next state.
    if (_remaining == 0 && _state != State::failed) {
        if (next == State::done)
            return finish();
        _state = next;
    }
}

void HttpResponseParser::append_body(std::string_view bytes) {
    if (bytes.size() > _limits.max_body_bytes - _response.body.size())
        return fail("a body over the limit");
    _response.body.append(bytes);
}

void HttpResponseParser::finish() { _state = State::done; }

// Clearing _buffer invalidates views into it, so callers must not read such a view after failing.
void HttpResponseParser::fail(std::string line) {
    _state = State::failed;
    _error = std::move(line);
    _buffer.clear();
}
