#include "sv2/schnorr.h"

#include <gtest/gtest.h>

#include "support/schnorr_signer.h"
#include "support/test_hex.h"
#include "support/vector_table.h"

namespace {

using namespace sv2;

std::string bytes_to_lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every BIP 340 row that has a public key, the ones that must fail included
// (a key off the curve, r or s out of range, a tampered message).
TEST(sv2SchnorrVerify, AgreesWithEveryBip340Row) {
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

// The test pool signs its certificates with this; it must give BIP 340's
// signatures exactly, or a handshake test could pass on a private scheme.
TEST(sv2SchnorrVerify, TestSignerGivesTheBip340Signatures) {
    const std::vector<VectorRow> rows =
        read_vector_table(std::string(PALVOREN_SV2_VECTORS_DIR) + "/test-vectors.csv");
    int signed_rows = 0;
    for (const VectorRow& row : rows) {
        if (row.at("secret key").empty())
            continue;
        SCOPED_TRACE("index " + row.at("index"));
        Bytes32 secret{}, aux{};
        const std::vector<uint8_t> secret_bytes = bytes_from_hex(row.at("secret key"));
        const std::vector<uint8_t> aux_bytes = bytes_from_hex(row.at("aux_rand"));
        std::copy(secret_bytes.begin(), secret_bytes.end(), secret.begin());
        std::copy(aux_bytes.begin(), aux_bytes.end(), aux.begin());
        const Bytes32 key = schnorr_public_key(secret);
        EXPECT_EQ(hex_from_bytes(key.data(), 32), bytes_to_lower(row.at("public key")));
        const Signature signature = schnorr_sign(secret, bytes_from_hex(row.at("message")), aux);
        EXPECT_EQ(hex_from_bytes(signature.data(), 64), bytes_to_lower(row.at("signature")));
        ++signed_rows;
    }
    EXPECT_EQ(signed_rows, 8);
}

}  // namespace
