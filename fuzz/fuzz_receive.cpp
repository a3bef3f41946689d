// Bytes from the pool through the line framing and the session's message
// handling, after a handshake that went through.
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
#include "stratum/session_report.h"
#include "stratum/stratum_session.h"

using stratum_v1::SessionEvent;
using stratum_v1::StratumSession;

namespace {

struct Outcome {
    std::vector<std::string> lines;
    std::string job;
    double difficulty;
    uint64_t jobs;
};

// Formatting still runs, as on a console that is not quiet; nothing is written.
const Console& silent_console() {
    static std::ostream discard(nullptr);
    static const Console console(discard, discard, false, false);
    return console;
}

std::string_view text_of(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A session past its handshake fed the stream, with what it told the loop.
struct Receiver {
    Receiver() {
        session.receive_bytes("{\"id\":0,\"result\":[[[\"mining.notify\",\"s\"]],\"0a0b0c0d\",4],\"error\":null}\n"
                              "{\"id\":1,\"result\":true,\"error\":null}\n",
                              now);
        FUZZ_CHECK(session.ready(), "the handshake ends with its two replies");
        take_events();
    }

    void feed(const std::vector<uint8_t>& piece) {
        const LineFramer::Framed framed = framer.push(piece.data(), piece.size());
        for (const std::string& line : framed.lines)
            FUZZ_CHECK(line.size() <= LineFramer::max_line_length, "no line is longer than the framer holds");
        lines.insert(lines.end(), framed.lines.begin(), framed.lines.end());
        session.receive_bytes(text_of(piece), now);
        for (const std::string& sent : session.take_lines())
            FUZZ_CHECK(sent.find('\n') == sent.size() - 1, "every line sent is one line");
        take_events();
    }

    void take_events() {
        for (const SessionEvent& event : session.take_events()) {
            report.write(event);
            if (event.kind == SessionEvent::Kind::job) {
                job = event.job->identity();
                ++jobs;
            } else if (event.kind == SessionEvent::Kind::difficulty) {
                difficulty = event.difficulty;
            }
        }
    }

    Outcome outcome() {
        FUZZ_CHECK(session.held_messages() == 0 || session.ended(), "a running session holds no message back");
        FUZZ_CHECK(std::isfinite(difficulty) && difficulty >= std::ldexp(1.0, -32),
                   "only a finite difficulty of at least 2^-32 is taken from the pool");
        return {lines, job, difficulty, jobs};
    }

    MinerStats stats{"", 0};
    StratumSession::Clock::time_point now{};
    StratumSession session{stratum_v1::SessionSettings{}, now};
    const stratum_v1::SessionReport report{silent_console(), stats};
    LineFramer framer;
    std::vector<std::string> lines;
    std::string job;
    double difficulty = 1.0;
    uint64_t jobs = 0;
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
    FUZZ_CHECK(by_pieces.jobs == whole.jobs, "as many jobs whatever the receive boundaries");
    FUZZ_CHECK(by_pieces.difficulty == whole.difficulty, "the same difficulty whatever the receive boundaries");
    return 0;
}
