#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <bit>

// The 80-byte Bitcoin block header; its memory is the serialised header.
// Integer fields are stored little-endian whatever the host order; the two
// hashes are stored in internal order and shown in display form.
class BitcoinBlockHeader {
public:
    BitcoinBlockHeader() = default;

    static BitcoinBlockHeader GenesisBlock();

    void set_version(uint32_t value);
    void set_ntime(uint32_t value);
    void set_nbits(uint32_t value);
    void set_nonce(uint32_t value) { nonce = to_little_endian(value); }

    uint32_t get_version() const;
    uint32_t get_ntime() const;
    uint32_t get_nbits() const;
    uint32_t get_nonce() const;

    // String forms take exactly 64 hex digits in display form.
    void set_prev_block(const std::string& display_hex);
    void set_merkle_root(const std::string& display_hex);
    // Byte forms copy 32 bytes in internal order.
    void set_prev_block(const uint8_t* bytes);
    void set_merkle_root(const uint8_t* bytes);

    std::string get_prev_block_str() const;
    std::string get_merkle_root_str() const;
    const uint8_t* get_prev_block_u8() const { return prev_block; }
    const uint8_t* get_merkle_root_u8() const { return merkle_root; }

    const uint8_t* header_bytes() const { return reinterpret_cast<const uint8_t*>(this); }

    // Display form of the double SHA-256 of the 80 bytes.
    std::string hash() const;

private:
    static uint32_t to_little_endian(uint32_t value);

    uint32_t version = 0;
    uint8_t prev_block[32] = {};
    uint8_t merkle_root[32] = {};
    uint32_t ntime = 0;
    uint32_t nbits = 0;
    uint32_t nonce = 0;
};

static_assert(sizeof(BitcoinBlockHeader) == 80, "the header must be exactly the 80 serialised bytes");
static_assert(std::is_trivially_copyable_v<BitcoinBlockHeader>);
static_assert(std::is_standard_layout_v<BitcoinBlockHeader>);

std::ostream& operator<<(std::ostream& os, const BitcoinBlockHeader& header);

inline uint32_t BitcoinBlockHeader::to_little_endian(uint32_t value) {
    if constexpr (std::endian::native == std::endian::little)
        return value;
    else
        return __builtin_bswap32(value);
}
