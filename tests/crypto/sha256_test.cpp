/*
 * Holds two SHA-256 implementations, the streaming context and the sha256_wiki functions, to fixed
 * digests and to OpenSSL. The helpers return hex text, so a failed comparison prints both digests
 * in readable form. Fixed vectors come first, then a sweep over message lengths for single and
 * double hashing, then updates split into pieces and double hashing in place.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_hex.h"

namespace {

std::string streaming_digest(const std::vector<uint8_t>& message) {
    sha256_context ctx;
    sha256_init(ctx);
    sha256_update(ctx, message.data(), message.size());
    uint8_t out[32];
    sha256_final(ctx, out);
    return hex_from_bytes(out, 32);
}

std::string wiki_digest(const std::vector<uint8_t>& message) {
    uint8_t out[32];
    sha256_wiki_single(message.data(), message.size(), out);
    return hex_from_bytes(out, 32);
}

std::string openssl_digest(const std::vector<uint8_t>& message) {
    uint8_t out[32];
    SHA256(message.data(), message.size(), out);
    return hex_from_bytes(out, 32);
}

// Bytes run 7, 138, 13 and so on, modulo 256. As 131 is odd, the values repeat only after 256
// bytes, so neighbouring 64-byte blocks differ and a block skipped or hashed twice changes the
// digest.
std::vector<uint8_t> pattern(size_t len) {
    std::vector<uint8_t> message(len);
    for (size_t i = 0; i < len; ++i)
        message[i] = uint8_t(i * 131 + 7);
    return message;
}

struct FipsVector {
    std::string message;
    size_t repeat;
    std::string digest;
};

TEST(Sha256, FipsVectorsForBothImplementations) {
    const FipsVector vectors[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const FipsVector& v : vectors) {
        std::vector<uint8_t> message;
        for (size_t i = 0; i < v.repeat; ++i)
            message.insert(message.end(), v.message.begin(), v.message.end());
        EXPECT_EQ(streaming_digest(message), v.digest) << v.message;
        EXPECT_EQ(wiki_digest(message), v.digest) << v.message;
    }
}

// Every padding case (one block, a padding-only second block, exact multiples
// of 64, length + 9 a multiple of 64) lies within these lengths.
TEST(Sha256, AgreesWithOpenSslForEveryLengthUpTo300) {
    // At 55 bytes the padding byte and the 8-byte length just fill one block; at 56 they spill
    // into a second.
    for (size_t len = 0; len <= 300; ++len) {
        const std::vector<uint8_t> message = pattern(len);
        const std::string expected = openssl_digest(message);
        ASSERT_EQ(streaming_digest(message), expected) << "length " << len;
        ASSERT_EQ(wiki_digest(message), expected) << "length " << len;

        uint8_t ref[32], wiki[32], twice[32];
        sha256_double(message.data(), len, ref);
        sha256_wiki_double(message.data(), len, wiki);
        // The second hash runs over the 32 raw digest bytes, not over their 64 hex characters,
        // hence the conversion back.
        SHA256(bytes_from_hex(expected).data(), 32, twice);
        ASSERT_EQ(hex_from_bytes(ref, 32), hex_from_bytes(twice, 32)) << "length " << len;
        ASSERT_EQ(hex_from_bytes(wiki, 32), hex_from_bytes(twice, 32)) << "length " << len;
    }
}

TEST(Sha256, PiecewiseUpdatesMatchOneUpdate) {
    const std::vector<uint8_t> message = pattern(64 * 5 + 17);
    const std::string whole = streaming_digest(message);
    // With 63 the second update crosses a block boundary, 64 keeps to whole blocks, and 65 leaves
    // one more byte waiting each time. The message has 337 bytes, so the last piece is shorter for
    // all sizes but 1.
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65)}) {
        sha256_context ctx;
        sha256_init(ctx);
        for (size_t offset = 0; offset < message.size(); offset += piece) {
            sha256_update(ctx, message.data() + offset, std::min(piece, message.size() - offset));
            // An empty update must leave the context as it is, however full its current block.
            sha256_update(ctx, message.data(), 0);
        }
        uint8_t out[32];
        sha256_final(ctx, out);
        EXPECT_EQ(hex_from_bytes(out, 32), whole) << "pieces of " << piece;
    }
}

TEST(Sha256, DoubleHashMayWriteOverItsOwnInput) {
    std::vector<uint8_t> buffer = pattern(64);
    const std::vector<uint8_t> original = buffer;
    uint8_t expected[32];
    sha256_double(original.data(), 64, expected);

    sha256_double(buffer.data(), 64, buffer.data());
    EXPECT_EQ(0, std::memcmp(buffer.data(), expected, 32));
    // Only the first 32 bytes may be overwritten; the rest of the buffer stays as it was.
    EXPECT_TRUE(std::equal(buffer.begin() + 32, buffer.end(), original.begin() + 32));

    std::vector<uint8_t> wiki_buffer = original;
    sha256_wiki_double(wiki_buffer.data(), 64, wiki_buffer.data());
    EXPECT_EQ(0, std::memcmp(wiki_buffer.data(), expected, 32));
}

}  // namespace
