/*
 * Drives HttpResponseParser through whole responses, broken ones and several on one connection.
 * Bytes go in through feed, a closed connection is told through end_of_input, and a response that
 * is done comes out through take, which lets the parser go on to the next one. The two tables run
 * through parse, both in one piece and byte by byte. The later tests keep one parser to check what
 * carries over between responses.
 */
#include "net/http_response_parser.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// What the parser makes of a whole input fed at once, then byte by byte:
// the same either way, since a peer may send in any pieces.
struct Outcome {
    bool done = false;
    bool failed = false;
    std::string error;
    // Filled only when the parser is done; after a failure it keeps its default values.
    ReceivedHttpResponse response;
};

// Closed says whether the peer hangs up after the last byte. It matters for a body without a
// declared length, which has no other end, and for input cut off halfway, which is a failure only
// once the connection is gone.
Outcome parse(const std::string& input, bool closed, bool one_byte_at_a_time,
              HttpResponseParser::Limits limits = {}) {
    HttpResponseParser parser(limits);
    // The loop does not stop when the parser fails, so in this mode a failure also has to outlast
    // all the bytes fed after it.
    if (one_byte_at_a_time)
        for (char c : input)
            parser.feed(std::string_view(&c, 1));
    else
        parser.feed(input);
    if (closed)
        parser.end_of_input();
    // These are read before take, because take moves the parser on and done would then speak of
    // the next response.
    Outcome outcome;
    outcome.done = parser.done();
    outcome.failed = parser.failed();
    outcome.error = parser.error();
    if (parser.done())
        outcome.response = parser.take();
    return outcome;
}

// The rows cover each way a body can end: by length, by chunks, at the close, or at once for a
// 204. Chunk sizes are hex, so A announces the ten bytes of \", world!!!\" after the five of
// \"hello\". HTTP/1.1 keeps the connection unless told to close and 1.0 only when asked to, but a
// body that runs until the close never leaves it usable.
TEST(HttpResponseParser, ReadsEachKindOfResponse) {
    const struct {
        const char* name;
        std::string input;
        bool closed;
        int status;
        std::string body;
        bool keep_alive;
    } rows[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
        {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", true},
        {"no reason", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", false, 500, "", true},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-T: 1\r\n\r\n",
         false, 200, "hello, world!!!", true},
        {"header case and spaces", "HTTP/1.1 401 Unauthorized\r\ncontent-length:   3  \r\nCONNECTION: Close\r\n\r\nabc",
         false, 401, "abc", false},
        {"until close", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\":1}", true, 200,
         "{\"result\":1}", false},
        {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "x", false},
        {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
         true},
        {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny", false,
         200, "y", true},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz", false, 200, "z",
         true},
    };
    for (const auto& row : rows)
        for (bool pieces : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (pieces ? ", byte by byte" : ""));
            const Outcome outcome = parse(row.input, row.closed, pieces);
            // Stops the test here, since the fields below mean nothing without a finished
            // response; the parser's error says why.
            ASSERT_TRUE(outcome.done) << outcome.error;
            EXPECT_EQ(outcome.response.status, row.status);
            EXPECT_EQ(outcome.response.body, row.body);
            EXPECT_EQ(outcome.response.keep_alive, row.keep_alive);
        }
}

// Most rows leave the connection open, so the parser has to refuse them from the bytes alone. Only
// the two cut responses need the close to become failures.
TEST(HttpResponseParser, RefusesMalformedAndOversizedResponses) {
    // Small limits keep the rows short. The long header makes at least 17 + 8 + 100 = 125 bytes of
    // head against 96, and three headers pass the limit of two.
    HttpResponseParser::Limits small;
    small.max_head_bytes = 96;
    small.max_headers = 2;
    // A declared length of 9 is refused before any body byte arrives. Two chunks of 5 are refused
    // at the second size line, as 5 + 5 is over 8. The endless size line is all zeros, so its
    // value never reaches this cap and only its length can stop it.
    small.max_body_bytes = 8;
    const struct {
        const char* name;
        std::string input;
        bool closed;
        std::string error;
    } rows[] = {
        {"not http", "SSH-2.0-OpenSSH\r\n", false, "does not start with HTTP/1.1"},
        {"http 2", "HTTP/2 200 OK\r\n", false, "does not start with HTTP/1.1"},
        {"two-digit status", "HTTP/1.1 20 OK\r\n", false, "three-digit status"},
        {"status glued to reason", "HTTP/1.1 200OK\r\n", false, "three-digit status"},
        {"bare LF inside a line", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", false, "bare CR"},
        {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, "folded"},
        {"no colon", "HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n", false, "valid name"},
        {"space in name", "HTTP/1.1 200 OK\r\nContent Length: 0\r\n\r\n", false, "valid name"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "not a number"},
        {"length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", false, "not a number"},
        {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", false, "disagree"},
        {"both framings", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         "both Transfer-Encoding"},
        {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, "unsupported"},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "not hex"},
        {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false,
         "longer than its size"},
        {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, "closed in the middle"},
        {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Len", true, "closed in the middle"},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100, 'a'), false, "head is over the limit"},
        {"too many headers", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, "more than 2 headers"},
        {"declared body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", false, "over the limit"},
        {"chunks over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n", false,
         "over the limit"},
        {"until-close body over the cap", "HTTP/1.1 200 OK\r\n\r\n123456789", false, "over the limit"},
        {"endless chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2000, '0'),
         false, "chunk size line is too long"},
    };
    for (const auto& row : rows)
        for (bool pieces : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (pieces ? ", byte by byte" : ""));
            const Outcome outcome = parse(row.input, row.closed, pieces, small);
            EXPECT_TRUE(outcome.failed);
            // Only a fragment of the message is compared, enough to show that the response was
            // refused for the reason the row is about and not for another.
            EXPECT_NE(outcome.error.find(row.error), std::string::npos) << outcome.error;
        }
}

// Bytes past the end of a response must not be lost or mixed into it: the parser holds them and
// starts on them when take is called.
TEST(HttpResponseParser, KeepAliveCarriesOneResponseAfterAnother) {
    HttpResponseParser parser;
    EXPECT_TRUE(parser.idle());
    // The second response starts in the same read as the end of the first.
    parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\nContent-");
    ASSERT_TRUE(parser.done());
    EXPECT_EQ(parser.take().body, "a");
    EXPECT_FALSE(parser.done());
    // The start of the second response is already held, so the parser is neither done nor idle. A
    // close at this point would cut a response short.
    EXPECT_FALSE(parser.idle());
    // Completes the header name begun in the previous read: \"Content-\" and \"Length: 2\" have to
    // join into one line.
    parser.feed("Length: 2\r\n\r\nbc");
    ASSERT_TRUE(parser.done());
    EXPECT_EQ(parser.take().body, "bc");
    // A close between responses is no failure.
    EXPECT_TRUE(parser.idle());
    parser.end_of_input();
    EXPECT_FALSE(parser.failed());
}

TEST(HttpResponseParser, HeadersAreFoundWhateverTheirCase) {
    HttpResponseParser parser;
    parser.feed("HTTP/1.1 200 OK\r\nWWW-Authenticate: Basic realm=\"jsonrpc\"\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(parser.done());
    const ReceivedHttpResponse response = parser.take();
    // A missing header gives a null pointer, so this has to stop the test before the pointer is
    // followed.
    ASSERT_NE(response.header("www-authenticate"), nullptr);
    EXPECT_EQ(*response.header("www-authenticate"), "Basic realm=\"jsonrpc\"");
    EXPECT_EQ(response.header("Location"), nullptr);
}

}  // namespace
