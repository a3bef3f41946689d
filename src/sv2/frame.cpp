/*
 * Seals frames into Noise messages and opens them again. Sending is one call: seal_frame encrypts
 * the header, then the payload chunk by chunk, with the same cipher state. Receiving is
 * incremental: push appends to _pending and opens whatever is complete, _header tells whether a
 * header or a chunk is due, and next hands out finished frames in order. Both ends must go through
 * the sealed pieces in the same order, since a Noise cipher counts its messages.
 */
#include "sv2/frame.h"

#include <algorithm>
#include <cassert>

namespace sv2 {

std::array<uint8_t, frame_header_size> encode_frame_header(const FrameHeader& header) {
    // The length has three bytes on the wire, low byte first, so a larger value would lose its top
    // bits; 0x012345 becomes 45 23 01.
    assert(header.payload_length <= max_frame_payload);
    return {uint8_t(header.extension_type), uint8_t(header.extension_type >> 8), header.message_type,
            uint8_t(header.payload_length), uint8_t(header.payload_length >> 8), uint8_t(header.payload_length >> 16)};
}

FrameHeader decode_frame_header(const std::array<uint8_t, frame_header_size>& bytes) {
    return {uint16_t(bytes[0] | (bytes[1] << 8)), bytes[2],
            uint32_t(bytes[3]) | (uint32_t(bytes[4]) << 8) | (uint32_t(bytes[5]) << 16)};
}

size_t sealed_payload_size(size_t payload_length) {
    // With 65519-byte chunks, 70000 bytes make one full message of 65535 plus 4481 + 16, 70032 in
    // all; an empty payload takes 0.
    const size_t rest = payload_length % max_chunk_plaintext;
    return payload_length / max_chunk_plaintext * max_noise_message + (rest > 0 ? rest + mac_size : 0);
}

std::vector<uint8_t> seal_frame(CipherState& send, const Frame& frame) {
    const auto header = encode_frame_header({frame.extension_type, frame.message_type, uint32_t(frame.payload.size())});
    std::vector<uint8_t> out = send.encrypt({}, header);
    out.reserve(sealed_header_size + sealed_payload_size(frame.payload.size()));
    const ByteView payload(frame.payload);
    for (size_t offset = 0; offset < payload.size(); offset += max_chunk_plaintext) {
        const std::vector<uint8_t> chunk =
            send.encrypt({}, payload.subspan(offset, std::min(max_chunk_plaintext, payload.size() - offset)));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

FrameOpener::FrameOpener(CipherState receive, uint32_t max_payload)
    : _receive(receive), _max_payload(std::min(max_payload, max_frame_payload)) {}

void FrameOpener::fail(std::string why) {
    // A non-empty text is what marks the opener as failed, so why must not be empty.
    _error = std::move(why);
    _pending.clear();
}

size_t FrameOpener::chunk_needed() const {
    const size_t left = _header->payload_length - _frame.payload.size();
    return std::min(left, max_chunk_plaintext) + mac_size;
}

bool FrameOpener::open_header() {
    const std::optional<std::vector<uint8_t>> plain =
        _receive.decrypt({}, ByteView(_pending).subspan(_consumed, sealed_header_size));
    if (!plain) {
        fail("a frame header failed its authentication");
        return false;
    }
    _consumed += sealed_header_size;
    std::array<uint8_t, frame_header_size> bytes{};
    std::copy(plain->begin(), plain->end(), bytes.begin());
    const FrameHeader header = decode_frame_header(bytes);
    if (header.payload_length > _max_payload) {
        fail("a frame of " + std::to_string(header.payload_length) + " bytes (message type " +
             std::to_string(header.message_type) + ") is over the limit of " + std::to_string(_max_payload));
        return false;
    }
    _header = header;
    _frame = Frame{header.extension_type, header.message_type, {}};
    return true;
}

bool FrameOpener::open_chunk() {
    // Taken before the payload grows, because chunk_needed counts from the bytes opened so far.
    const size_t needed = chunk_needed();
    const std::optional<std::vector<uint8_t>> plain = _receive.decrypt({}, ByteView(_pending).subspan(_consumed, needed));
    if (!plain) {
        fail("a frame payload failed its authentication");
        return false;
    }
    _consumed += needed;
    _frame.payload.insert(_frame.payload.end(), plain->begin(), plain->end());
    return true;
}

void FrameOpener::push(ByteView bytes) {
    if (failed())
        return;
    _pending.insert(_pending.end(), bytes.begin(), bytes.end());
    open_what_is_whole();
    // After a failure _pending is already cleared, so erasing _consumed bytes would run past its
    // end. Frames opened before the failure stay available to next.
    if (!failed())
        _pending.erase(_pending.begin(), _pending.begin() + ptrdiff_t(_consumed));
    _consumed = 0;
}

void FrameOpener::open_what_is_whole() {
    for (;;) {
        const size_t available = _pending.size() - _consumed;
        if (!_header) {
            if (available < sealed_header_size || !open_header())
                return;
        } else if (_frame.payload.size() < _header->payload_length) {
            if (available < chunk_needed() || !open_chunk())
                return;
        }
        // Tested in the same pass as the header, so a frame with an empty payload is finished
        // without waiting for more bytes.
        if (_header && _frame.payload.size() == _header->payload_length) {
            _opened.push_back(std::move(_frame));
            _frame = Frame{};
            _header.reset();
        }
    }
}

std::optional<Frame> FrameOpener::next() {
    if (_opened.empty())
        return std::nullopt;
    Frame frame = std::move(_opened.front());
    _opened.pop_front();
    return frame;
}

}  // namespace sv2
