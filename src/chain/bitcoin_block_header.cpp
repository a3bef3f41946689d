/*
 * Reads and writes header fields directly in one 80-byte array, so there is no separate
 * serialising step: what the setters leave there is what gets hashed and sent. Integers go through
 * little-endian stores and loads, while hashes arrive either as display hex or as raw
 * internal-order bytes. hash() digests whatever has been set so far, so every field must be filled
 * in before it is called; a field that was not set counts as zero.
 */
#include "chain/bitcoin_block_header.h"

#include <cassert>
#include <cstring>

#include "base/byte_order.h"
#include "base/hex.h"
#include "crypto/sha256.h"

BitcoinBlockHeader BitcoinBlockHeader::GenesisBlock() {
    BitcoinBlockHeader header;
    header.set_version(1);
    header.set_prev_block("0000000000000000000000000000000000000000000000000000000000000000");
    header.set_merkle_root("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    header.set_ntime(1231006505);
    header.set_nbits(0x1D00FFFF);
    header.set_nonce(2083236893);
    return header;
}

void BitcoinBlockHeader::set_version(uint32_t value) { store_le32(_bytes + version_at, value); }
void BitcoinBlockHeader::set_ntime(uint32_t value) { store_le32(_bytes + ntime_at, value); }
// The compact value is stored low byte first like the other integers: 0x1D00FFFF becomes the bytes
// FF FF 00 1D.
void BitcoinBlockHeader::set_nbits(uint32_t value) { store_le32(_bytes + nbits_at, value); }
void BitcoinBlockHeader::set_nonce(uint32_t value) { store_le32(_bytes + nonce_at, value); }

uint32_t BitcoinBlockHeader::get_version() const { return load_le32(_bytes + version_at); }
uint32_t BitcoinBlockHeader::get_ntime() const { return load_le32(_bytes + ntime_at); }
uint32_t BitcoinBlockHeader::get_nbits() const { return load_le32(_bytes + nbits_at); }
uint32_t BitcoinBlockHeader::get_nonce() const { return load_le32(_bytes + nonce_at); }

// Pool texts are checked before they reach a header, so another length here
// is a programming error.
void BitcoinBlockHeader::set_prev_block(const std::string& display_hex) {
    assert(display_hex.size() == 64);
    decode_display_hex(display_hex, _bytes + prev_block_at);
}

void BitcoinBlockHeader::set_merkle_root(const std::string& display_hex) {
    assert(display_hex.size() == 64);
    decode_display_hex(display_hex, _bytes + merkle_root_at);
}

// No reversal happens here, and the caller must supply 32 readable bytes. A hash in display order
// would be stored backwards without any error.
void BitcoinBlockHeader::set_prev_block(const uint8_t* bytes) { std::memcpy(_bytes + prev_block_at, bytes, 32); }
void BitcoinBlockHeader::set_merkle_root(const uint8_t* bytes) { std::memcpy(_bytes + merkle_root_at, bytes, 32); }

std::string BitcoinBlockHeader::get_prev_block_str() const { return encode_display_hex(_bytes + prev_block_at, 32); }
std::string BitcoinBlockHeader::get_merkle_root_str() const {
    return encode_display_hex(_bytes + merkle_root_at, 32);
}

// The digest is in internal order. Display form reverses it, which puts the zeros of a low hash at
// the front of the text.
std::string BitcoinBlockHeader::hash() const {
    uint8_t digest[32];
    sha256_double(_bytes, 80, digest);
    return encode_display_hex(digest, 32);
}

std::ostream& operator<<(std::ostream& os, const BitcoinBlockHeader& header) {
    // The integers follow the stream's current base, so with default settings bits 0x1D00FFFF
    // prints as 486604799.
    return os << "BlockHeader { version: " << header.get_version()
              << ", prev_blockhash: " << header.get_prev_block_str()
              << ", merkle_root: " << header.get_merkle_root_str()
              << ", time: " << header.get_ntime()
              << ", bits: " << header.get_nbits()
              << ", nonce: " << header.get_nonce() << " }";
}
