#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sv2/digests.h"

namespace sv2 {

// Writes the protocol's data types, little-endian. Lengths are the
// caller's to bound; one past a type's limit is a bug here, not bad input.
class WireWriter {
public:
    void u8(uint8_t value) { _bytes.push_back(value); }
    void u16(uint16_t value) { little_endian(value, 2); }
    void u24(uint32_t value);
    void u32(uint32_t value) { little_endian(value, 4); }
    void u64(uint64_t value) { little_endian(value, 8); }
    void f32(float value);
    void u256(const Bytes32& value) { _bytes.insert(_bytes.end(), value.begin(), value.end()); }
    void str0_255(std::string_view text);
    void b0_32(ByteView bytes);
    void b0_255(ByteView bytes);
    void b0_64k(ByteView bytes);
    void option_u32(const std::optional<uint32_t>& value);
    // Sequences of U256, as a merkle path travels.
    void seq0_255_u256(const std::vector<Bytes32>& values);
    void seq0_64k_u256(const std::vector<Bytes32>& values);

    std::vector<uint8_t> take() { return std::move(_bytes); }

private:
    void little_endian(uint64_t value, int size);
    void length_prefixed(ByteView bytes, size_t limit, int prefix_size);

    std::vector<uint8_t> _bytes;
};

// Reads the same types from a payload, each bounded by what is left and
// by its type's limit. The first problem is kept, named by its field, and
// every read after it gives zero or empty, so a decoder reads all its
// fields and asks once.
class WireReader {
public:
    explicit WireReader(ByteView payload) : _payload(payload) {}

    uint8_t u8(const char* field) { return uint8_t(little_endian(field, 1)); }
    uint16_t u16(const char* field) { return uint16_t(little_endian(field, 2)); }
    uint32_t u24(const char* field) { return uint32_t(little_endian(field, 3)); }
    uint32_t u32(const char* field) { return uint32_t(little_endian(field, 4)); }
    uint64_t u64(const char* field) { return little_endian(field, 8); }
    float f32(const char* field);
    Bytes32 u256(const char* field);
    std::string str0_255(const char* field);
    // A STR0_255 that names an error or a reason: printable, so it can be logged.
    std::string code_text(const char* field);
    std::vector<uint8_t> b0_32(const char* field) { return length_prefixed(field, 32, 1); }
    std::vector<uint8_t> b0_255(const char* field) { return length_prefixed(field, 255, 1); }
    std::vector<uint8_t> b0_64k(const char* field) { return length_prefixed(field, 65535, 2); }
    std::optional<uint32_t> option_u32(const char* field);
    std::vector<Bytes32> seq0_255_u256(const char* field) { return sequence_u256(field, 1); }
    std::vector<Bytes32> seq0_64k_u256(const char* field) { return sequence_u256(field, 2); }

    // Empty if every field was read and nothing is left over.
    std::string finish();

private:
    uint64_t little_endian(const char* field, int size);
    std::vector<uint8_t> length_prefixed(const char* field, size_t limit, int prefix_size);
    std::vector<Bytes32> sequence_u256(const char* field, int prefix_size);
    bool take(const char* field, size_t size, ByteView* out);
    void fail(std::string why);

    ByteView _payload;
    size_t _offset = 0;
    std::string _error;
};

}  // namespace sv2
