/*
 * Checks the ElligatorSwift encoding and the key agreement built on it, first against the BIP 324
 * vector tables and then against itself. The table tests turn CSV hex into fixed arrays, call the
 * code and compare in hex, with the row's comment or index in the trace. The later tests create
 * keys from a repeatable byte stream or from system randomness, and check that both sides reach
 * one secret and that one key can have several encodings.
 */
#include "sv2/ellswift.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_hex.h"
#include "support/vector_table.h"

namespace {

using namespace sv2;

// A wrong length is recorded as a failure, but the test goes on: the copy is limited to the
// shorter size, so short input leaves zeros at the end and long input is cut.
template <size_t N>
std::array<uint8_t, N> fixed_from_hex(const std::string& hex) {
    const std::vector<uint8_t> bytes = bytes_from_hex(hex);
    EXPECT_EQ(bytes.size(), N) << hex;
    std::array<uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

template <size_t N>
std::string hex_of(const std::array<uint8_t, N>& bytes) {
    return hex_from_bytes(bytes.data(), N);
}

// The directory is a string literal supplied by the build, so the tests do not depend on the
// working directory.
std::string vectors(const std::string& name) {
    return std::string(PALVOREN_SV2_VECTORS_DIR) + "/" + name;
}

// Hands out a fixed byte stream, as a seeded generator would.
struct CountingRandom {
    // Kept between calls, so a second request continues the stream: 32 bytes give 1 to 32, and the
    // next begins at 33. After 255 it wraps to 0.
    uint8_t next = 1;
    void operator()(std::span<uint8_t> out) {
        for (uint8_t& byte : out)
            byte = next++;
    }
};

TEST(sv2EllSwift, DecodesEveryBip324Encoding) {
    const std::vector<VectorRow> rows = read_vector_table(vectors("ellswift_decode_test_vectors.csv"));
    // The exact row count stops a truncated table from passing with fewer cases checked.
    ASSERT_EQ(rows.size(), 76u);
    for (const VectorRow& row : rows) {
        SCOPED_TRACE(row.at("comment"));
        EXPECT_EQ(hex_of(ellswift_decode(fixed_from_hex<64>(row.at("ellswift")))), row.at("x"));
    }
}

TEST(sv2EllSwift, InverseGivesEachBip324CaseAndDecodesBack) {
    const std::vector<VectorRow> rows = read_vector_table(vectors("xswiftec_inv_test_vectors.csv"));
    ASSERT_EQ(rows.size(), 32u);
    int found = 0;
    for (const VectorRow& row : rows) {
        SCOPED_TRACE(row.at("comment"));
        const Bytes32 u = fixed_from_hex<32>(row.at("u"));
        const Bytes32 x = fixed_from_hex<32>(row.at("x"));
        // One x and u can have up to eight t values, one for each case number. An empty column
        // means that this case has no solution, and the function must then return nothing.
        for (unsigned c = 0; c < 8; ++c) {
            const std::string expected = row.at("case" + std::to_string(c) + "_t");
            const std::optional<Bytes32> t = xswiftec_inv(x, u, c);
            ASSERT_EQ(t.has_value(), !expected.empty()) << "case " << c;
            if (!t)
                continue;
            ++found;
            EXPECT_EQ(hex_of(*t), expected) << "case " << c;
            EllSwift encoding{};
            // An encoding is u in the first 32 bytes and t in the last 32, so a correct t must
            // decode back to the x it was made from.
            std::copy(u.begin(), u.end(), encoding.begin());
            std::copy(t->begin(), t->end(), encoding.begin() + 32);
            EXPECT_EQ(ellswift_decode(encoding), x) << "case " << c;
        }
    }
    EXPECT_GT(found, 0);
}

// The BIP 324 handshake rows: our key's encoding decodes to our x, and the
// shared secret matches from the given side.
TEST(sv2EllSwift, SharedSecretMatchesBip324PacketVectors) {
    const std::vector<VectorRow> rows = read_vector_table(vectors("packet_encoding_test_vectors.csv"));
    ASSERT_EQ(rows.size(), 7u);
    for (const VectorRow& row : rows) {
        SCOPED_TRACE("index " + row.at("in_idx"));
        const Bytes32 secret = fixed_from_hex<32>(row.at("in_priv_ours"));
        const EllSwift ours = fixed_from_hex<64>(row.at("in_ellswift_ours"));
        const EllSwift theirs = fixed_from_hex<64>(row.at("in_ellswift_theirs"));
        EXPECT_EQ(hex_of(ellswift_decode(ours)), row.at("mid_x_ours"));
        EXPECT_EQ(hex_of(ellswift_decode(theirs)), row.at("mid_x_theirs"));
        EXPECT_EQ(hex_of(ellswift_ecdh_xonly(theirs, secret)), row.at("mid_x_shared"));
        // The arguments are the other side's encoding, our own, our secret and whether we
        // initiate; the table gives the role as "1" for the initiator.
        EXPECT_EQ(hex_of(ellswift_shared_secret(theirs, ours, secret, row.at("in_initiating") == "1")),
                  row.at("mid_shared_secret"));
    }
}

TEST(sv2EllSwift, CreatedKeysAgreeFromBothSidesAndDependOnlyOnTheRandomness) {
    CountingRandom first_random;
    // std::ref makes the creation draw from this very object instead of a copy. Both generators
    // start at 1, so the two keys must be equal.
    const EllSwiftKey first = ellswift_create(std::ref(first_random));
    CountingRandom same_random;
    EXPECT_EQ(ellswift_create(std::ref(same_random)).public_key, first.public_key);

    const EllSwiftKey second = ellswift_create(system_random_bytes);
    EXPECT_NE(second.public_key, first.public_key);
    // Each side passes the other's encoding first and its own second, with opposite role flags.
    const Bytes32 initiator_view = ellswift_shared_secret(second.public_key, first.public_key, first.secret, true);
    const Bytes32 responder_view = ellswift_shared_secret(first.public_key, second.public_key, second.secret, false);
    EXPECT_EQ(initiator_view, responder_view);
    EXPECT_NE(ellswift_shared_secret(second.public_key, first.public_key, first.secret, false), initiator_view)
        << "the roles are part of the secret";
}

TEST(sv2EllSwift, EncodingsOfOneKeyDifferButDecodeTheSame) {
    CountingRandom random;
    const EllSwiftKey key = ellswift_create(std::ref(random));
    // Only the randomness differs here, so the two encodings stand for the same x coordinate.
    const EllSwift other = ellswift_public_key(key.secret, system_random_bytes);
    EXPECT_NE(other, key.public_key);
    EXPECT_EQ(ellswift_decode(other), ellswift_decode(key.public_key));
}

}  // namespace
