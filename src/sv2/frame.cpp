#include "sv2/frame.h"

#include <algorithm>
#include <cassert>

namespace sv2 {

std::array<uint8_t, frame_header_size> encode_frame_header(const FrameHeader& header) {
    assert(header.payload_length <= max_frame_payload);
    return {uint8_t(header.extension_type), uint8_t(header.extension_type >> 8), header.message_type,
            uint8_t(header.payload_length), uint8_t(header.payload_length >> 8), uint8_t(header.payload_length >> 16)};
}

FrameHeader decode_frame_header(const std::array<uint8_t, frame_header_size>& bytes) {
    return {uint16_t(bytes[0] | (bytes[1] << 8)), bytes[2],
            uint32_t(bytes[3]) | (uint32_t(bytes[4]) << 8) | (uint32_t(bytes[5]) << 16)};
}

size_t sealed_payload_size(size_t payload_length) {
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
    : receive_(receive), max_payload_(std::min(max_payload, max_frame_payload)) {}

void FrameOpener::fail(std::string why) {
    error_ = std::move(why);
    pending_.clear();
}

size_t FrameOpener::chunk_needed() const {
    const size_t left = header_->payload_length - frame_.payload.size();
    return std::min(left, max_chunk_plaintext) + mac_size;
}

bool FrameOpener::open_header() {
    const std::optional<std::vector<uint8_t>> plain =
        receive_.decrypt({}, ByteView(pending_).subspan(consumed_, sealed_header_size));
    if (!plain) {
        fail("a frame header failed its authentication");
        return false;
    }
    consumed_ += sealed_header_size;
    std::array<uint8_t, frame_header_size> bytes{};
    std::copy(plain->begin(), plain->end(), bytes.begin());
    const FrameHeader header = decode_frame_header(bytes);
    if (header.payload_length > max_payload_) {
        fail("a frame of " + std::to_string(header.payload_length) + " bytes (message type " +
             std::to_string(header.message_type) + ") is over the limit of " + std::to_string(max_payload_));
        return false;
    }
    header_ = header;
    frame_ = Frame{header.extension_type, header.message_type, {}};
    return true;
}

bool FrameOpener::open_chunk() {
    const size_t needed = chunk_needed();
    const std::optional<std::vector<uint8_t>> plain = receive_.decrypt({}, ByteView(pending_).subspan(consumed_, needed));
    if (!plain) {
        fail("a frame payload failed its authentication");
        return false;
    }
    consumed_ += needed;
    frame_.payload.insert(frame_.payload.end(), plain->begin(), plain->end());
    return true;
}

void FrameOpener::push(ByteView bytes) {
    if (failed())
        return;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    open_what_is_whole();
    if (!failed())
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(consumed_));
    consumed_ = 0;
}

void FrameOpener::open_what_is_whole() {
    for (;;) {
        const size_t available = pending_.size() - consumed_;
        if (!header_) {
            if (available < sealed_header_size || !open_header())
                return;
        } else if (frame_.payload.size() < header_->payload_length) {
            if (available < chunk_needed() || !open_chunk())
                return;
        }
        if (header_ && frame_.payload.size() == header_->payload_length) {
            opened_.push_back(std::move(frame_));
            frame_ = Frame{};
            header_.reset();
        }
    }
}

std::optional<Frame> FrameOpener::next() {
    if (opened_.empty())
        return std::nullopt;
    Frame frame = std::move(opened_.front());
    opened_.pop_front();
    return frame;
}

}  // namespace sv2
