#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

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
    void set_nonce(uint32_t value);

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

    const uint8_t* header_bytes() const { return _bytes; }
    // Where each field sits in header_bytes().
    static constexpr int version_at = 0;
    static constexpr int prev_block_at = 4;
    static constexpr int merkle_root_at = 36;
    static constexpr int ntime_at = 68;
    static constexpr int nbits_at = 72;
    static constexpr int nonce_at = 76;

    // Display form of the double SHA-256 of the 80 bytes.
    std::string hash() const;

private:

    uint8_t _bytes[80] = {};
};

static_assert(sizeof(BitcoinBlockHeader) == 80, "the header must be exactly the 80 serialised bytes");
static_assert(std::is_trivially_copyable_v<BitcoinBlockHeader>);

std::ostream& operator<<(std::ostream& os, const BitcoinBlockHeader& header);
