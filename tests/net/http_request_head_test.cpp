/*
 * Feeds request heads to HttpRequestHead and checks the state it ends in, the parts it hands out
 * and the number of bytes it takes. A head stays in reading until its blank line arrives, then
 * becomes complete; bad syntax ends in malformed and a passed limit in too_large. The helpers
 * build heads of an exact size or header count, so that each limit is tested on its own.
 */
#include "net/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using State = HttpRequestHead::State;

// Feeds everything in one call and drops the count of bytes taken; the tests that care about
// pieces or about that count call feed themselves.
HttpRequestHead parsed(std::string_view bytes) {
    HttpRequestHead head;
    head.feed(bytes);
    return head;
}

// A head of exactly size bytes: the request line, one padding header, the blank line.
std::string head_of_size(size_t size) {
    // The fixed parts take 19 + 4 = 23 bytes, so a size of 8192 gets 8169 bytes of padding. A size
    // below 23 would make the unsigned subtraction wrap.
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// The names differ (H0, H1 and so on) and the lines are short: 65 headers make a head of 534
// bytes. It is far below the byte limit, so only the header count can refuse it.
std::string head_with_headers(size_t count) {
    std::string head = "GET /status HTTP/1.1\r\n";
    for (size_t i = 0; i < count; ++i)
        head.append("H").append(std::to_string(i)).append(": v\r\n");
    return head + "\r\n";
}

// Complete means well formed, not acceptable: DELETE gets through here. The row with a NUL gives
// its length, 26, because a string built from the bare literal would stop at the NUL and leave an
// unfinished head instead of a malformed one.
TEST(HttpRequestHead, RequestLinesAndHeaders) {
    const struct {
        const char* what;
        std::string bytes;
        State state;
    } cases[] = {
        {"plain GET", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", State::complete},
        {"HTTP/1.0, bare line ends", "GET / HTTP/1.0\n\n", State::complete},
        {"blank lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::complete},
        {"other methods are parsed, refused later", "DELETE /metrics HTTP/1.1\r\n\r\n", State::complete},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", State::complete},
        {"not HTTP", "\x01\x02 NOT HTTP AT ALL\r\n\r\n", State::malformed},
        {"two parts", "GET /\r\n\r\n", State::malformed},
        {"double space", "GET  / HTTP/1.1\r\n\r\n", State::malformed},
        {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", State::malformed},
        {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", State::malformed},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", State::malformed},
        {"lower-case version", "GET / http/1.1\r\n\r\n", State::malformed},
        {"method with a slash", "G/ET / HTTP/1.1\r\n\r\n", State::malformed},
        {"control byte in the target", std::string("GET /\x7f HTTP/1.1\r\n\r\n"), State::malformed},
        {"header without colon", "GET / HTTP/1.1\r\nHost 1\r\n\r\n", State::malformed},
        {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", State::malformed},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", State::malformed},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), State::malformed},
        {"head not finished", "GET / HTTP/1.1\r\nHost: x\r\n", State::reading},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.bytes).state(), c.state) << c.what;
}

// The byte limit covers the whole head, from the request line to the blank line. It has to apply
// to a line that has not ended yet as well, or a header without a line end would be collected
// forever.
TEST(HttpRequestHead, LimitsExactlyAtAndOneOver) {
    const struct {
        const char* what;
        std::string bytes;
        State state;
    } cases[] = {
        {"8192 bytes", head_of_size(HttpRequestHead::max_bytes), State::complete},
        {"8193 bytes", head_of_size(HttpRequestHead::max_bytes + 1), State::too_large},
        {"a request line alone over the limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         State::too_large},
        {"a header line that never ends", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a'), State::too_large},
        {"64 headers", head_with_headers(64), State::complete},
        {"65 headers", head_with_headers(65), State::too_large},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.bytes).state(), c.state) << c.what;
}

TEST(HttpRequestHead, SplitAcrossReadsAsWhole) {
    const std::string request = "GET /metrics?x=1 HTTP/1.1\r\nHost: localhost:8080\r\nAuthorization:  Bearer t \r\n\r\n";
    // Pieces of one byte part every CR from its LF; the last size feeds the whole head at once as
    // the reference.
    for (size_t piece : {size_t(1), size_t(2), size_t(7), request.size()}) {
        HttpRequestHead head;
        for (size_t at = 0; at < request.size(); at += piece) {
            // The head ends with the very last byte of the request, so it must not be finished
            // before any piece, the last one included.
            ASSERT_FALSE(head.finished()) << piece;
            head.feed(std::string_view(request).substr(at, piece));
        }
        ASSERT_EQ(head.state(), State::complete) << piece;
        EXPECT_EQ(head.method(), "GET");
        EXPECT_EQ(head.target(), "/metrics?x=1");
        EXPECT_EQ(head.header_count(), 2u);
        EXPECT_EQ(head.header("host"), "localhost:8080");
        EXPECT_EQ(head.header("AUTHORIZATION"), "Bearer t") << "blanks around a value are not part of it";
        EXPECT_EQ(head.header("Cookie"), std::nullopt);
    }
}

// A body (or a second request) after the head is left for whoever comes next,
// and an endless stream costs no more than the limit.
TEST(HttpRequestHead, TakesNothingPastTheHead) {
    HttpRequestHead head;
    const std::string request = "POST /status HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    // All but the five bytes of \"hello\" are taken. Content-Length plays no part in this, since
    // the parser stops at the blank line.
    EXPECT_EQ(head.feed(request), request.size() - 5);
    EXPECT_EQ(head.state(), State::complete);
    // A finished head takes nothing more, so a caller can tell from the count that the bytes are
    // still its own.
    EXPECT_EQ(head.feed("more"), 0u);

    HttpRequestHead endless;
    const std::string chunk(4096, 'a');
    size_t taken = endless.feed("GET / HTTP/1.1\r\nX: ");
    // The bound of 100 chunks ends the loop even if the limit never takes effect.
    for (int i = 0; i < 100 && !endless.finished(); ++i)
        taken += endless.feed(chunk);
    EXPECT_EQ(endless.state(), State::too_large);
    // The first 19 bytes and one chunk make 4115, so the second chunk is cut after 4078 bytes, at
    // 8193. That one byte over the limit is what shows that the head is too large.
    EXPECT_EQ(taken, HttpRequestHead::max_bytes + 1);
}

}  // namespace
