/*
 * Fills, reads and hashes a block header whose object memory is already in wire format. The
 * setters turn host integers into little-endian and display hex into internal order, and the
 * getters turn them back. That is why hash() can pass the object's bytes straight to SHA-256.
 */
#include "bitcoin_block_header.h"

#include <cassert>
#include <cstring>

#include "hex.h"
#include "sha256.h"

// Its hash() is the well-known genesis hash, beginning 000000000019d668; a wrong byte order in a
// field would change it.
BitcoinBlockHeader BitcoinBlockHeader::GenesisBlock() {
    BitcoinBlockHeader header;
    header.set_version(1);
    header.set_prev_block("0000000000000000000000000000000000000000000000000000000000000000");
    header.set_merkle_root("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    header.set_ntime(1231006505);
    // Compact target: exponent 0x1D and mantissa 0x00FFFF stand for 0xFFFF * 256^(29 - 3).
    header.set_nbits(0x1D00FFFF);
    header.set_nonce(2083236893);
    return header;
}

void BitcoinBlockHeader::set_version(uint32_t value) { version = to_little_endian(value); }
void BitcoinBlockHeader::set_ntime(uint32_t value) { ntime = to_little_endian(value); }
void BitcoinBlockHeader::set_nbits(uint32_t value) { nbits = to_little_endian(value); }

// The conversion is its own inverse, so the same call serves for reading.
uint32_t BitcoinBlockHeader::get_version() const { return to_little_endian(version); }
uint32_t BitcoinBlockHeader::get_ntime() const { return to_little_endian(ntime); }
uint32_t BitcoinBlockHeader::get_nbits() const { return to_little_endian(nbits); }
uint32_t BitcoinBlockHeader::get_nonce() const { return to_little_endian(nonce); }

// Pool texts are checked before they reach a header, so another length here
// is a programming error.
void BitcoinBlockHeader::set_prev_block(const std::string& display_hex) {
    assert(display_hex.size() == 64);
    decode_display_hex(display_hex, prev_block);
}

void BitcoinBlockHeader::set_merkle_root(const std::string& display_hex) {
    assert(display_hex.size() == 64);
    decode_display_hex(display_hex, merkle_root);
}

// The bytes are copied without reversal, unlike the hex forms.
void BitcoinBlockHeader::set_prev_block(const uint8_t* bytes) { std::memcpy(prev_block, bytes, 32); }
void BitcoinBlockHeader::set_merkle_root(const uint8_t* bytes) { std::memcpy(merkle_root, bytes, 32); }

std::string BitcoinBlockHeader::get_prev_block_str() const { return encode_display_hex(prev_block, 32); }
std::string BitcoinBlockHeader::get_merkle_root_str() const { return encode_display_hex(merkle_root, 32); }

std::string BitcoinBlockHeader::hash() const {
    uint8_t digest[32];
    sha256_double(header_bytes(), 80, digest);
    // Display form reverses the digest, which brings the zeros of a mined block to the front.
    return encode_display_hex(digest, 32);
}

std::ostream& operator<<(std::ostream& os, const BitcoinBlockHeader& header) {
    return os << "BlockHeader { version: " << header.get_version()
              << ", prev_blockhash: " << header.get_prev_block_str()
              << ", merkle_root: " << header.get_merkle_root_str()
              << ", time: " << header.get_ntime()
              << ", bits: " << header.get_nbits()
              << ", nonce: " << header.get_nonce() << " }";
}
