// Bytes from the pool through the client's line framing and message handling.
//
// The stream is taken from the front of the input and the way it is cut into
// receives from the back (FuzzedDataProvider), one control byte per piece:
//   0        the rest of the stream at once
//   1..254   that many bytes
//   255      a run of one byte value (length and byte follow), so lines longer
//            than the receive buffer are reached without huge inputs
// The same stream also goes to a second client in a single call: framing must
// not depend on where receives end, so both clients must end up the same.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "stratum_client.h"

using stratum_v1::MiningWork;
using stratum_v1::StratumClient;

namespace {

struct Outcome {
    std::vector<std::string> jobs;
    double difficulty;
};

// Handles what is queued and takes every job, building each header the way
// the mining thread does.
Outcome drain(StratumClient& client) {
    client.dispatch_messages();
    FUZZ_CHECK(client.queued_messages() == 0, "dispatch handles every queued message");
    Outcome outcome{{}, client.get_difficulty()};
    FUZZ_CHECK(std::isfinite(outcome.difficulty) && outcome.difficulty > 0,
               "only a positive finite difficulty is taken from the pool");
    while (client.work_available()) {
        MiningWork job = client.get_work();
        const BitcoinBlockHeader header = job.generate_header_template();
        job.increment_xnonce2();
        outcome.jobs.push_back(job.get_job_id() + " " + job.generate_coinbase() + " " +
                               BitcoinBlockHeader::bin2hex(header.header_bytes(), 80));
        FUZZ_CHECK(outcome.jobs.size() <= StratumClient::max_queued_jobs, "the job queue stays bounded");
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    StratumClient pieces("w", "p");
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
        pieces.receive_bytes(piece.data(), piece.size());
        // As the network loop does after every receive.
        pieces.dispatch_messages();
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    const Outcome by_pieces = drain(pieces);

    StratumClient at_once("w", "p");
    at_once.receive_bytes(stream.data(), stream.size());
    const Outcome whole = drain(at_once);

    FUZZ_CHECK(by_pieces.jobs == whole.jobs, "the same jobs whatever the receive boundaries");
    FUZZ_CHECK(by_pieces.difficulty == whole.difficulty, "the same difficulty whatever the receive boundaries");
    return 0;
}
