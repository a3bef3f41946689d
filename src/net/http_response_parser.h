#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One HTTP/1.1 response as a client reads it.
struct ReceivedHttpResponse {
    int status = 0;
    // Names as sent; look them up with header(), which ignores case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // False when the server closes after this response (Connection: close,
    // HTTP/1.0 without keep-alive, or a body that runs until the close).
    bool keep_alive = true;

    // The first value of a header, or nothing.
    const std::string* header(std::string_view name) const;
};

// A strict reader of HTTP/1.1 responses fed bytes as they come: status line,
// headers, then a Content-Length, chunked or until-close body. Everything the
// peer controls is bounded; anything malformed fails the response (the caller
// then drops the connection). It does no I/O. Interim 1xx responses are
// skipped. One response at a time: after done(), take() it to read the next.
class HttpResponseParser {
public:
    struct Limits {
        // The status line, the headers and any chunked trailers together.
        size_t max_head_bytes = 64 * 1024;
        size_t max_headers = 100;
        size_t max_body_bytes = size_t(64) << 20;
    };

    HttpResponseParser() : HttpResponseParser(Limits()) {}
    explicit HttpResponseParser(Limits limits) : _limits(limits) {}

    // Takes the bytes in; bytes past a complete response wait for the next.
    void feed(std::string_view bytes);
    // The server closed the connection: completes an until-close body, else
    // fails a response that had begun (an idle close is no failure).
    void end_of_input();

    bool done() const { return _state == State::done; }
    bool failed() const { return _state == State::failed; }
    // Nothing fed since the last response: an idle connection.
    bool idle() const { return _state == State::status_line && _buffer.empty(); }
    // When failed: one line on what was wrong.
    const std::string& error() const { return _error; }
    // The complete response; the parser moves on to the next one.
    ReceivedHttpResponse take();

private:
    enum class State { status_line, header_line, body_length, chunk_size, chunk_data, chunk_end, trailer_line,
                       body_until_close, done, failed };

    void advance();
    // A CRLF-ended line from the buffer, counted against the head limit;
    // false when it has not all come yet (or the parser failed).
    bool take_line(std::string& line);
    void read_status_line(const std::string& line);
    void read_header_line(const std::string& line);
    void begin_body();
    void read_chunk_size(const std::string& line);
    void read_body_bytes(State next);
    void append_body(std::string_view bytes);
    void finish();
    void fail(std::string line);

    Limits _limits;
    State _state = State::status_line;
    std::string _buffer;
    size_t _head_bytes = 0;
    bool _http10 = false;
    ReceivedHttpResponse _response;
    // Body bytes still to read in the current Content-Length body or chunk.
    size_t _remaining = 0;
    std::string _error;
};
