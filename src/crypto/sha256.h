#pragma once

#include <cstddef>
#include <cstdint>

// Streaming SHA-256 (FIPS 180-4) over a caller-owned context, plus the double
// SHA-256 that headers, merkle roots and the self-test rely on. This is the
// portable reference: every faster hashing engine is checked against it.

struct sha256_context {
    uint8_t block[64];
    uint32_t block_len;
    uint64_t bit_len;
    uint32_t state[8];
};

void sha256_init(sha256_context& ctx);
void sha256_update(sha256_context& ctx, const uint8_t* data, size_t len);
void sha256_final(sha256_context& ctx, uint8_t* out);
void sha256_transform(sha256_context& ctx, const uint8_t* block);

// Output may alias the input: all input is consumed before output is written.
void sha256_double(const uint8_t* data, size_t len, uint8_t* out);

// Self-contained one-shot implementation, kept as an independent cross-check.
void sha256_wiki_single(const uint8_t* data, size_t len, uint8_t* out);
void sha256_wiki_double(const uint8_t* data, size_t len, uint8_t* out);
