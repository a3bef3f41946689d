#include "sv2/schnorr.h"

#include <gtest/gtest.h>

#include "support/test_hex.h"
#include "support/vector_table.h"

namespace {

using namespace sv2;

// Every BIP 340 row that has a public key, the ones that must fail included
// (a key off the curve, r or s out of range, a tampered message).
TEST(Sv2SchnorrVerify, AgreesWithEveryBip340Row) {
    const std::vector<VectorRow> rows =
        read_vector_table(std::string(PALVOREN_SV2_VECTORS_DIR) + "/test-vectors.csv");
    ASSERT_EQ(rows.size(), 19u);
    int refused = 0;
    for (const VectorRow& row : rows) {
        SCOPED_TRACE("index " + row.at("index") + " " + row.at("comment"));
        const std::vector<uint8_t> key_bytes = bytes_from_hex(row.at("public key"));
        const std::vector<uint8_t> signature_bytes = bytes_from_hex(row.at("signature"));
        ASSERT_EQ(key_bytes.size(), 32u);
        ASSERT_EQ(signature_bytes.size(), 64u);
        Bytes32 key{};
        std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
        Signature signature{};
        std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
        const bool expected = row.at("verification result") == "TRUE";
        refused += expected ? 0 : 1;
        EXPECT_EQ(schnorr_verify(key, bytes_from_hex(row.at("message")), signature), expected);
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
