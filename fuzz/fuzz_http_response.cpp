// The node's HTTP response reader on any bytes: fed whole or in two pieces
// split anywhere, it must come to the same response or the same refusal,
// keep within its limits, and never be done and failed at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/http_response_parser.h"

namespace {

constexpr HttpResponseParser::Limits limits{512, 8, 4096};

struct Reading {
    std::vector<ReceivedHttpResponse> responses;
    bool failed = false;
    std::string error;
};

// Every response the input holds, as a keep-alive client reads them.
Reading read_all(std::string_view input, size_t split, bool closed) {
    HttpResponseParser parser(limits);
    Reading reading;
    auto drain = [&] {
        while (parser.done()) {
            FUZZ_CHECK(!parser.failed(), "never done and failed at once");
            reading.responses.push_back(parser.take());
        }
    };
    parser.feed(input.substr(0, split));
    drain();
    parser.feed(input.substr(split));
    drain();
    if (closed) {
        parser.end_of_input();
        drain();
    }
    reading.failed = parser.failed();
    reading.error = parser.error();
    return reading;
}

void check_limits(const ReceivedHttpResponse& response) {
    FUZZ_CHECK(response.body.size() <= limits.max_body_bytes, "a body within the cap");
    FUZZ_CHECK(response.headers.size() <= limits.max_headers, "headers within the limit");
    FUZZ_CHECK(response.status >= 200 && response.status <= 999, "a final three-digit status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool closed = (data[0] & 1) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    const Reading whole = read_all(input, input.size(), closed);
    const Reading pieces = read_all(input, split, closed);
    FUZZ_CHECK(whole.failed == pieces.failed && whole.error == pieces.error, "the same refusal however it comes");
    FUZZ_CHECK(whole.responses.size() == pieces.responses.size(), "the same responses however they come");
    for (size_t k = 0; k < whole.responses.size() && k < pieces.responses.size(); ++k) {
        check_limits(whole.responses[k]);
        FUZZ_CHECK(whole.responses[k].status == pieces.responses[k].status, "the same status");
        FUZZ_CHECK(whole.responses[k].body == pieces.responses[k].body, "the same body");
        FUZZ_CHECK(whole.responses[k].keep_alive == pieces.responses[k].keep_alive, "the same keep-alive");
    }
    return 0;
}
