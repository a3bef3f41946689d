/*
 * Computes SHA-256 in two ways, a streaming one that buffers input in a context and a one-shot one
 * that builds each padded block from its position. Both use the same compress, so comparing them
 * tests padding and buffering, not the rounds. A streamed hash needs sha256_init, then updates,
 * then sha256_final, and another sha256_init before the context is used again.
 */
#include "crypto/sha256.h"

#include <cassert>
#include <cstring>

#include "base/byte_order.h"
#include "crypto/sha256_constants.h"

namespace {

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }
inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Schedule expansion and the 64 rounds, shared by both implementations.
void compress(uint32_t state[8], uint32_t w[64]) {
    for (int t = 16; t < 64; ++t)
        w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + sha256_k[t] + w[t];
        uint32_t t2 = big_sigma0(a) + maj(a, b, c);
        // The words move down from h to b so that each takes its neighbour's old value; e needs d
        // before d is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void write_digest(const uint32_t state[8], uint8_t* out) {
    for (int j = 0; j < 8; ++j)
        store_be32(out + 4 * j, state[j]);
}

}  // namespace

void sha256_init(sha256_context& ctx) {
    ctx.block_len = 0;
    ctx.bit_len = 0;
    std::memcpy(ctx.state, sha256_iv, sizeof ctx.state);
}

// Leaves block_len and bit_len alone, so the caller does the counting.
void sha256_transform(sha256_context& ctx, const uint8_t* block) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = load_be32(block + 4 * t);
    compress(ctx.state, w);
}

void sha256_update(sha256_context& ctx, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        ctx.block[ctx.block_len++] = data[i];
        // A full block is compressed at once, so block_len stays below 64 between calls and
        // sha256_final has room for the 0x80 byte. bit_len counts whole blocks only.
        if (ctx.block_len == 64) {
            sha256_transform(ctx, ctx.block);
            ctx.bit_len += 512;
            ctx.block_len = 0;
        }
    }
}

void sha256_final(sha256_context& ctx, uint8_t* out) {
    uint32_t n = ctx.block_len;
    ctx.block[n] = 0x80;
    // The length takes the last 8 bytes: 55 bytes of data, the 0x80 and the length fill 64
    // exactly. From 56 on, the length goes into an extra block of zeros.
    if (n <= 55) {
        std::memset(ctx.block + n + 1, 0, 55 - n);
    } else {
        std::memset(ctx.block + n + 1, 0, 63 - n);
        sha256_transform(ctx, ctx.block);
        std::memset(ctx.block, 0, 56);
    }
    // For an 80-byte header, 512 bits are already counted and the 16 bytes left add 128, giving
    // 640.
    ctx.bit_len += 8ull * n;
    for (int i = 0; i < 8; ++i)
        ctx.block[63 - i] = uint8_t(ctx.bit_len >> (8 * i));
    sha256_transform(ctx, ctx.block);
    write_digest(ctx.state, out);
}

void sha256_double(const uint8_t* data, size_t len, uint8_t* out) {
    sha256_context ctx;
    sha256_init(ctx);
    sha256_update(ctx, data, len);
    sha256_final(ctx, out);
    sha256_init(ctx);
    sha256_update(ctx, out, 32);
    sha256_final(ctx, out);
}

void sha256_wiki_single(const uint8_t* data, size_t len, uint8_t* out) {
    uint32_t h[8];
    std::memcpy(h, sha256_iv, sizeof h);

    // Room for the 0x80 byte and the 8-byte length, rounded up to whole blocks: 55 bytes give 64,
    // 56 give 128.
    const size_t modified_len = (len + 9 + 63) / 64 * 64;
    assert(modified_len % 64 == 0);
    for (int32_t c = 0; size_t(c) < modified_len; c += 64) {
        uint8_t block[64];
        for (int j = 0; j < 64; ++j) {
            const size_t pos = size_t(c) + j;
            block[j] = pos < len ? data[pos] : pos == len ? 0x80 : 0;
        }
        if (size_t(c) + 64 == modified_len) {
            const uint64_t bits = uint64_t(len) * 8;
            for (int i = 0; i < 8; ++i)
                block[63 - i] = uint8_t(bits >> (8 * i));
        }
        uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = load_be32(block + 4 * t);
        compress(h, w);
    }
    for (int j = 0; j < 8; ++j)
        store_be32(out + 4 * j, h[j]);
}

void sha256_wiki_double(const uint8_t* data, size_t len, uint8_t* out) {
    sha256_wiki_single(data, len, out);
    // Hashing in place works because out is written only after the last block has been read.
    sha256_wiki_single(out, 32, out);
}
