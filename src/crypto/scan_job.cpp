/*
 * Works out once per header whatever the nonce can't change, and provides the slow exact hash that
 * engine results are confirmed with. prepare_scan_job fills the midstate and tail first because
 * both precompute steps read them. scan_job_hash uses only the stored header bytes, so a wrong
 * precomputed value can't affect it.
 */
#include "crypto/scan_job.h"

#include <cstring>

#include "base/byte_order.h"
#include "crypto/sha256.h"
#include "crypto/sha256_scan_kernel.h"
#include "crypto/share_target.h"

namespace {

// One bare compression of bytes 0..63, with no padding, since the message goes on in the second
// block.
void compute_midstate(const uint8_t header[80], uint32_t midstate[8]) {
    sha256_context ctx;
    sha256_init(ctx);
    sha256_transform(ctx, header);
    std::memcpy(midstate, ctx.state, sizeof ctx.state);
}

// Rounds 0..2 of the second block use only W0..W2, and round 3 adds W3 to
// two sums that are otherwise fixed.
void precompute_rounds(ScanJob& job) {
    uint32_t s[8];
    std::memcpy(s, job.midstate, sizeof s);
    sha_round<ScalarOps, 0>(s, job.tail[0] + sha256_k[0]);
    sha_round<ScalarOps, 1>(s, job.tail[1] + sha256_k[1]);
    sha_round<ScalarOps, 2>(s, job.tail[2] + sha256_k[2]);
    for (int k = 0; k < 8; ++k)
        job.state3[k] = s[slot(k, 3)];

    // v holds a..h in order. W3 enters round 3 only as a term of t1, and addition modulo 2^32 lets
    // the engine add it last.
    const uint32_t* v = job.state3;
    const uint32_t t1 = v[7] + big_sigma1<ScalarOps>(v[4]) + ScalarOps::ch(v[4], v[5], v[6]) + sha256_k[3];
    const uint32_t t2 = big_sigma0<ScalarOps>(v[0]) + ScalarOps::maj(v[0], v[1], v[2]);
    job.round3_e = v[3] + t1;
    job.round3_a = t1 + t2;
}

// W4 is the padding word, W15 the bit length, W5..W14 zero.
void precompute_schedule(ScanJob& job) {
    const uint32_t* w = job.tail;
    // The full formula also has small_sigma1(W14) and W9, both zero here. The later lines drop
    // zero words likewise, and need w16 and w17 set first.
    job.w16 = small_sigma0<ScalarOps>(w[1]) + w[0];
    job.w17 = small_sigma1<ScalarOps>(header_bits) + small_sigma0<ScalarOps>(w[2]) + w[1];
    job.w18_part = small_sigma1<ScalarOps>(job.w16) + w[2];
    job.w19_part = small_sigma1<ScalarOps>(job.w17) + small_sigma0<ScalarOps>(padding_word);
    job.w31_part = small_sigma0<ScalarOps>(job.w16) + header_bits;
}

}  // namespace

void prepare_scan_job(const uint8_t header[80], ScanJob& job) {
    std::memcpy(job.header, header, 76);
    std::memset(job.header + 76, 0, 4);
    compute_midstate(header, job.midstate);
    // Reads the big-endian words at bytes 64, 68 and 72; the word at 76 is the nonce.
    for (int i = 0; i < 3; ++i)
        job.tail[i] = load_be32(header + 64 + 4 * i);
    precompute_rounds(job);
    precompute_schedule(job);
}

void scan_job_hash(const ScanJob& job, uint32_t nonce, uint32_t hash[8]) {
    uint8_t header[80];
    std::memcpy(header, job.header, 76);
    store_le32(header + 76, nonce);
    uint8_t digest[32];
    sha256_double(header, 80, digest);
    digest_to_words(digest, hash);
}

bool nonce_meets_target(const ScanJob& job, const uint32_t target[8], uint32_t nonce) {
    uint32_t hash[8];
    scan_job_hash(job, nonce, hash);
    return fulltest(hash, target);
}
