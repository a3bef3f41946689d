/*
 * Integers and length prefixes are split into bytes and rebuilt by a pair of little_endian
 * helpers, one per direction. Every read ends in take, the one place that moves the offset, so
 * bounds and the kept error are checked there. Fields carry no tags: a decoder reads them in the
 * order they were written and calls finish last to learn whether the values count.
 */
#include "sv2/wire.h"

#include <bit>
#include <cassert>

namespace sv2 {

// Shifting makes the result independent of the host's byte order: 0x0102 with size 2 goes out as
// 02 01.
void WireWriter::little_endian(uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        _bytes.push_back(uint8_t(value >> (8 * i)));
}

void WireWriter::u24(uint32_t value) {
    assert(value <= 0xffffff);
    little_endian(value, 3);
}

void WireWriter::f32(float value) { u32(std::bit_cast<uint32_t>(value)); }

// The prefix must be wide enough for the limit: one byte holds up to 255, two up to 65535.
void WireWriter::length_prefixed(ByteView bytes, size_t limit, int prefix_size) {
    assert(bytes.size() <= limit);
    little_endian(bytes.size(), prefix_size);
    _bytes.insert(_bytes.end(), bytes.begin(), bytes.end());
}

void WireWriter::str0_255(std::string_view text) {
    length_prefixed({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 255, 1);
}

void WireWriter::b0_32(ByteView bytes) { length_prefixed(bytes, 32, 1); }
void WireWriter::b0_255(ByteView bytes) { length_prefixed(bytes, 255, 1); }
void WireWriter::b0_64k(ByteView bytes) { length_prefixed(bytes, 65535, 2); }

void WireWriter::option_u32(const std::optional<uint32_t>& value) {
    u8(value ? 1 : 0);
    if (value)
        u32(*value);
}

void WireWriter::seq0_255_u256(const std::vector<Bytes32>& values) {
    assert(values.size() <= 255);
    u8(uint8_t(values.size()));
    for (const Bytes32& value : values)
        u256(value);
}

void WireWriter::seq0_64k_u256(const std::vector<Bytes32>& values) {
    assert(values.size() <= 65535);
    u16(uint16_t(values.size()));
    for (const Bytes32& value : values)
        u256(value);
}

void WireReader::fail(std::string why) {
    if (_error.empty())
        _error = std::move(why);
}

bool WireReader::take(const char* field, size_t size, ByteView* out) {
    if (!_error.empty())
        return false;
    // The offset never passes the payload's size, so this subtraction cannot wrap, while offset
    // plus size could. With 10 bytes, offset 8 and size 4, 4 > 2 fails and the offset stays put.
    if (size > _payload.size() - _offset) {
        fail(std::string(field) + " runs past the end of the message");
        return false;
    }
    *out = _payload.subspan(_offset, size);
    _offset += size;
    return true;
}

uint64_t WireReader::little_endian(const char* field, int size) {
    ByteView bytes;
    if (!take(field, size_t(size), &bytes))
        return 0;
    uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

float WireReader::f32(const char* field) { return std::bit_cast<float>(u32(field)); }

Bytes32 WireReader::u256(const char* field) {
    Bytes32 value{};
    ByteView bytes;
    if (take(field, value.size(), &bytes))
        std::copy(bytes.begin(), bytes.end(), value.begin());
    return value;
}

std::vector<uint8_t> WireReader::length_prefixed(const char* field, size_t limit, int prefix_size) {
    const uint64_t length = little_endian(field, prefix_size);
    // A failed prefix reads as 0 and passes here; take then refuses because of the kept error. A
    // one-byte prefix of 33 fails for b0_32 but not for b0_255.
    if (length > limit) {
        fail(std::string(field) + " is " + std::to_string(length) + " bytes, over its limit of " + std::to_string(limit));
        return {};
    }
    ByteView bytes;
    if (!take(field, size_t(length), &bytes))
        return {};
    return {bytes.begin(), bytes.end()};
}

std::string WireReader::str0_255(const char* field) {
    const std::vector<uint8_t> bytes = b0_255(field);
    return {bytes.begin(), bytes.end()};
}

std::string WireReader::code_text(const char* field) {
    std::string text = str0_255(field);
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and count as control
    // characters; they pass.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            fail(std::string(field) + " holds a control character");
            return {};
        }
    }
    return text;
}

std::optional<uint32_t> WireReader::option_u32(const char* field) {
    const uint8_t count = u8(field);
    if (count > 1) {
        fail(std::string(field) + " is an option with " + std::to_string(count) + " values");
        return std::nullopt;
    }
    const uint32_t value = count == 1 ? u32(field) : 0;
    // The error check covers a count of 1 whose value was cut short, which would otherwise come
    // back as a real 0.
    if (count == 0 || !_error.empty())
        return std::nullopt;
    return value;
}

std::vector<Bytes32> WireReader::sequence_u256(const char* field, int prefix_size) {
    const uint64_t count = little_endian(field, prefix_size);
    // Checked against what is left before anything is allocated.
    if (!_error.empty() || count * 32 > _payload.size() - _offset) {
        fail(std::string(field) + " runs past the end of the message");
        return {};
    }
    // The count came from at most two bytes, so the product above stays below 2^21, and these
    // reads cannot run short.
    std::vector<Bytes32> values(count);
    for (Bytes32& value : values)
        value = u256(field);
    return values;
}

std::string WireReader::finish() {
    // Leftover bytes are reported only after clean reads; after a failure they are just its
    // consequence.
    if (_error.empty() && _offset != _payload.size())
        fail(std::to_string(_payload.size() - _offset) + " bytes after the last field");
    return _error;
}

}  // namespace sv2
