#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sv2/noise_cipher.h"

namespace sv2 {

// The bit of extension_type that marks a message for one channel.
constexpr uint16_t channel_message_bit = 0x8000;
constexpr size_t frame_header_size = 6;
constexpr size_t sealed_header_size = frame_header_size + mac_size;
// A Noise message is at most 65535 bytes, tag included; longer payloads
// travel as several.
constexpr size_t max_noise_message = 65535;
constexpr size_t max_chunk_plaintext = max_noise_message - mac_size;
constexpr uint32_t max_frame_payload = 0xffffff;
// No message a miner's connection receives comes near this; a larger frame
// is refused from its header, before its payload is held anywhere.
constexpr uint32_t max_received_payload = 1 << 20;

struct Frame {
    uint16_t extension_type = 0;
    uint8_t message_type = 0;
    std::vector<uint8_t> payload;

    bool for_channel() const { return (extension_type & channel_message_bit) != 0; }
};

struct FrameHeader {
    uint16_t extension_type = 0;
    uint8_t message_type = 0;
    uint32_t payload_length = 0;
};

std::array<uint8_t, frame_header_size> encode_frame_header(const FrameHeader& header);
FrameHeader decode_frame_header(const std::array<uint8_t, frame_header_size>& bytes);
// Bytes on the wire for a payload: its chunks, each with a tag.
size_t sealed_payload_size(size_t payload_length);

// The header sealed on its own, then the payload in chunks of at most
// 65519 bytes, each sealed as one Noise message.
std::vector<uint8_t> seal_frame(CipherState& send, const Frame& frame);

// Opens the frames of a Noise transport from the bytes as they arrive, in
// any pieces, without I/O. The first bad frame (a failed tag, a payload over
// the limit) ends it with one line; nothing after it is read.
class FrameOpener {
public:
    explicit FrameOpener(CipherState receive, uint32_t max_payload = max_received_payload);

    void push(ByteView bytes);
    std::optional<Frame> next();

    bool failed() const { return !_error.empty(); }
    const std::string& error() const { return _error; }

private:
    void open_what_is_whole();
    bool open_header();
    bool open_chunk();
    size_t chunk_needed() const;
    void fail(std::string why);

    CipherState _receive;
    uint32_t _max_payload;
    // Received and not yet opened: _pending from _consumed on.
    std::vector<uint8_t> _pending;
    size_t _consumed = 0;
    std::optional<FrameHeader> _header;
    Frame _frame;
    std::deque<Frame> _opened;
    std::string _error;
};

}  // namespace sv2
