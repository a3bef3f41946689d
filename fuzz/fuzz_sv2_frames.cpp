// Stratum V2 bytes from a pool through the encrypted framing and the
// message decoder.
//
// The input, read from the front, builds the ciphertext stream a pool could
// send on a known key; its first byte is the size of the pieces it arrives
// in (0: at once). Then, until the input ends, an operation byte:
//   op % 3 == 0  a whole frame: extension type (2), message type (1), a
//                length (2, mod 1024) and that many payload bytes
//   op % 3 == 1  a frame whose header claims a length (3) of its own, then
//                one chunk of up to 255 bytes (length byte, bytes)
//   op % 3 == 2  up to 255 bytes not sealed at all
// Every frame opened is decoded; a message that decodes must encode back
// to the same payload, and every refusal is one line. The same stream opened
// at once must give the same frames and the same error.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sv2/frame.h"
#include "sv2/mining_messages.h"

using namespace sv2;

namespace {

const Bytes32 key = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

struct Input {
    const uint8_t* data;
    size_t size;
    size_t offset = 0;

    bool done() const { return offset >= size; }
    uint32_t number(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes && !done(); ++i)
            value |= uint32_t(data[offset++]) << (8 * i);
        return value;
    }
    std::vector<uint8_t> bytes(size_t count) {
        const size_t taken = std::min(count, size - offset);
        std::vector<uint8_t> out(data + offset, data + offset + taken);
        offset += taken;
        return out;
    }
};

std::vector<uint8_t> pool_stream(Input& input) {
    CipherState send(key);
    std::vector<uint8_t> stream;
    while (!input.done()) {
        const uint8_t op = uint8_t(input.number(1));
        std::vector<uint8_t> sealed;
        if (op % 3 == 0) {
            Frame frame;
            frame.extension_type = uint16_t(input.number(2));
            frame.message_type = uint8_t(input.number(1));
            frame.payload = input.bytes(input.number(2) % 1024);
            sealed = seal_frame(send, frame);
        } else if (op % 3 == 1) {
            const FrameHeader header{uint16_t(input.number(2)), uint8_t(input.number(1)), input.number(3)};
            sealed = send.encrypt({}, encode_frame_header(header));
            const std::vector<uint8_t> chunk = input.bytes(input.number(1));
            if (!chunk.empty()) {
                const std::vector<uint8_t> sealed_chunk = send.encrypt({}, chunk);
                sealed.insert(sealed.end(), sealed_chunk.begin(), sealed_chunk.end());
            }
        } else {
            sealed = input.bytes(input.number(1));
        }
        stream.insert(stream.end(), sealed.begin(), sealed.end());
    }
    return stream;
}

struct Opened {
    std::vector<Frame> frames;
    std::string error;
};

Opened open(const std::vector<uint8_t>& stream, size_t piece) {
    FrameOpener opener{CipherState(key)};
    Opened opened;
    if (piece == 0)
        piece = stream.size() + 1;
    for (size_t offset = 0; offset < stream.size(); offset += piece) {
        opener.push(ByteView(stream).subspan(offset, std::min(piece, stream.size() - offset)));
        while (std::optional<Frame> frame = opener.next()) {
            FUZZ_CHECK(frame->payload.size() <= max_received_payload, "no frame over the limit is opened");
            opened.frames.push_back(std::move(*frame));
        }
    }
    opened.error = opener.error();
    FUZZ_CHECK(opened.error.find('\n') == std::string::npos, "a framing error is one line");
    return opened;
}

void check_decoding(const Frame& frame) {
    const DecodedMessage decoded = decode_message(frame);
    if (!decoded.message) {
        FUZZ_CHECK(!decoded.error.empty() && decoded.error.find('\n') == std::string::npos,
                   "a refused message gives one line");
        return;
    }
    FUZZ_CHECK(decoded.error.empty(), "a decoded message carries no error");
    if (std::holds_alternative<OtherMessage>(*decoded.message))
        return;
    const Frame again = encode_message(*decoded.message);
    FUZZ_CHECK(again.message_type == frame.message_type, "a message keeps its type");
    FUZZ_CHECK(again.payload == frame.payload, "a decoded message encodes back to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size};
    const size_t piece = input.number(1);
    const std::vector<uint8_t> stream = pool_stream(input);

    const Opened by_pieces = open(stream, piece);
    const Opened at_once = open(stream, 0);
    FUZZ_CHECK(by_pieces.error == at_once.error, "the same error whatever the receive boundaries");
    FUZZ_CHECK(by_pieces.frames.size() == at_once.frames.size(), "as many frames whatever the receive boundaries");
    for (size_t i = 0; i < at_once.frames.size(); ++i) {
        FUZZ_CHECK(by_pieces.frames[i].payload == at_once.frames[i].payload, "the same frames whatever the boundaries");
        check_decoding(at_once.frames[i]);
    }
    return 0;
}
