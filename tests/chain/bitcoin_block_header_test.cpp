/*
 * Checks the 80-byte block header: its layout, its hash, its text form and the setters and getters
 * of its fields. The genesis block gives known values for the serialised bytes and the hash, while
 * headers filled by hand isolate single fields. Hashes are shown as text in the reverse of their
 * stored order, and integers are stored with the low byte first, so most tests compare raw bytes
 * with the readable form.
 */
#include "chain/bitcoin_block_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "support/test_hex.h"

namespace {

const char* const genesis_merkle_root = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";

TEST(BitcoinBlockHeader, DefaultIsEightyZeroBytes) {
    const BitcoinBlockHeader header;
    const uint8_t zeros[80] = {};
    EXPECT_EQ(0, std::memcmp(header.header_bytes(), zeros, 80));
}

TEST(BitcoinBlockHeader, GenesisSerialisesAndHashes) {
    const BitcoinBlockHeader genesis = BitcoinBlockHeader::GenesisBlock();
    // The fields in order: version, previous hash, merkle root, time, bits and nonce. The root is
    // the display text with its bytes reversed, and the time 1231006505 is 0x495fab29, stored as
    // 29ab5f49.
    const std::string expected_bytes =
        "01000000" + std::string(64, '0') +
        "3ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a"
        "29ab5f49" "ffff001d" "1dac2b7c";
    EXPECT_EQ(hex_from_bytes(genesis.header_bytes(), 80), expected_bytes);
    EXPECT_EQ(genesis.hash(), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
}

TEST(BitcoinBlockHeader, StreamFormShowsDecimalFieldsAndDisplayHashes) {
    std::ostringstream text;
    text << BitcoinBlockHeader::GenesisBlock();
    EXPECT_EQ(text.str(), "BlockHeader { version: 1, prev_blockhash: " + std::string(64, '0') +
                              ", merkle_root: " + genesis_merkle_root +
                              ", time: 1231006505, bits: 486604799, nonce: 2083236893 }");
}

TEST(BitcoinBlockHeader, HashTextRoundTripsAndLowersCase) {
    BitcoinBlockHeader lower, upper;
    lower.set_merkle_root(genesis_merkle_root);
    std::string upper_text = genesis_merkle_root;
    for (char& c : upper_text)
        c = char(std::toupper(c));
    upper.set_merkle_root(upper_text);
    // Only the merkle root was set, so comparing all 80 bytes also shows that nothing outside it
    // was touched.
    EXPECT_EQ(0, std::memcmp(lower.header_bytes(), upper.header_bytes(), 80));
    EXPECT_EQ(upper.get_merkle_root_str(), genesis_merkle_root);
}

TEST(BitcoinBlockHeader, ByteSetterKeepsInternalOrder) {
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = uint8_t(i + 1);
    BitcoinBlockHeader header;
    header.set_prev_block(bytes);
    const std::string text = header.get_prev_block_str();
    // The bytes run from 1 to 32, so the last one, 0x20, comes first in the text and 01 ends it.
    EXPECT_EQ(text.substr(0, 2), "20");
    EXPECT_EQ(text.substr(62, 2), "01");
    // The previous hash starts at byte 4, after the four version bytes, and is stored exactly as
    // given.
    EXPECT_EQ(0, std::memcmp(header.header_bytes() + 4, bytes, 32));
}

TEST(BitcoinBlockHeader, IntegerFieldsAreLittleEndian) {
    BitcoinBlockHeader header;
    header.set_version(0x20000000);
    header.set_ntime(0x01020304);
    header.set_nbits(0x192e17d5);
    header.set_nonce(0xA1B2C3D4);
    const std::string bytes = hex_from_bytes(header.header_bytes(), 80);
    // Two hex digits make a byte, so text offsets are twice the byte offsets: 136, 144 and 152 are
    // bytes 68, 72 and 76, where time, bits and nonce begin.
    EXPECT_EQ(bytes.substr(0, 8), "00000020");
    EXPECT_EQ(bytes.substr(136, 8), "04030201");
    EXPECT_EQ(bytes.substr(144, 8), "d5172e19");
    EXPECT_EQ(bytes.substr(152, 8), "d4c3b2a1");
    EXPECT_EQ(header.get_version(), 0x20000000u);
    EXPECT_EQ(header.get_ntime(), 0x01020304u);
    EXPECT_EQ(header.get_nbits(), 0x192e17d5u);
    EXPECT_EQ(header.get_nonce(), 0xA1B2C3D4u);
}

}  // namespace
