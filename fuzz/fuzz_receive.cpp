// Bytes from the pool through the line framing and the session's message
// handling.
//
// The stream is taken from the front of the input and the way it is cut into
// receives from the back (FuzzedDataProvider), one control byte per piece:
//   0        the rest of the stream at once
//   1..254   that many bytes
//   255      a run of one byte value (length and byte follow), so lines longer
//            than the framer holds are reached without huge inputs
// The same stream also goes to a second framer and session in a single call:
// framing must not depend on where receives end, so both must end up the same.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/line_framer.h"
#include "stratum/stratum_client.h"
#include "work/current_work.h"
#include "work/share_outbox.h"

using stratum_v1::StratumClient;

namespace {

struct Outcome {
    std::vector<std::string> lines;
    std::string job;
    double difficulty;
    uint64_t generation;
};

// A session fed the stream, with what it published for the mining thread.
struct Receiver {
    LineFramer framer;
    CurrentWork work;
    ShareOutbox outbox;
    StratumClient session{"w", "p", work, outbox};
    std::vector<std::string> lines;

    void feed(const std::vector<uint8_t>& piece) {
        const LineFramer::Framed framed = framer.push(piece.data(), piece.size());
        for (const std::string& line : framed.lines)
            FUZZ_CHECK(line.size() <= LineFramer::max_line_length, "no line is longer than the framer holds");
        lines.insert(lines.end(), framed.lines.begin(), framed.lines.end());
        session.receive_bytes(piece.data(), piece.size());
        // As the network loop does after every receive.
        session.dispatch_messages();
    }

    Outcome outcome() {
        FUZZ_CHECK(session.queued_messages() == 0, "dispatch handles every queued message");
        const WorkSnapshot now = work.snapshot();
        FUZZ_CHECK(std::isfinite(now.difficulty) && now.difficulty >= std::ldexp(1.0, -32),
                   "only a finite difficulty of at least 2^-32 is taken from the pool");
        return {lines, now.job ? now.job->identity() : std::string(), now.difficulty, now.generation};
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Receiver pieces;
    std::vector<uint8_t> stream;

    while (input.remaining_bytes() > 0) {
        const uint8_t control = input.ConsumeIntegral<uint8_t>();
        std::vector<uint8_t> piece;
        if (control == 255) {
            const size_t length = input.ConsumeIntegralInRange<size_t>(0, 2 * LineFramer::max_line_length + 3);
            piece.assign(length, input.ConsumeIntegral<uint8_t>());
        } else {
            piece = control == 0 ? input.ConsumeRemainingBytes<uint8_t>() : input.ConsumeBytes<uint8_t>(control);
        }
        pieces.feed(piece);
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    Receiver at_once;
    at_once.feed(stream);
    const Outcome by_pieces = pieces.outcome();
    const Outcome whole = at_once.outcome();

    FUZZ_CHECK(by_pieces.lines == whole.lines, "the same lines whatever the receive boundaries");
    FUZZ_CHECK(by_pieces.job == whole.job, "the same job whatever the receive boundaries");
    FUZZ_CHECK(by_pieces.generation == whole.generation, "as many jobs whatever the receive boundaries");
    FUZZ_CHECK(by_pieces.difficulty == whole.difficulty, "the same difficulty whatever the receive boundaries");
    return 0;
}
