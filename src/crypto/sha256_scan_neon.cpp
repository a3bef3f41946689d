// Advanced SIMD (NEON) engine: four nonces per 128-bit vector, one or two
// vectors (eight nonces) in flight. NEON is part of every AArch64 CPU, so this file
// needs no flags beyond the baseline and is the AArch64 fallback for CPUs
// without the SHA-2 instructions.
//
// Base AArch64 has no vector rotate (XAR is in the optional SHA-3
// extension): each rotate is a shift right and a shift left that inserts
// into it (ushr + sli). Bitwise select does ch in one instruction and maj in
// two (maj(a, b, c) is c where a and b differ, else b).
//
// Two vectors fit: the 32 vector registers hold both hashes' state and
// temporaries, and a single four-lane pass can be bound by the latency of
// the round's chains (sigma1(e), then the new e, then sigma1 of that) on
// cores with two or more vector pipes; on narrow cores one may win.
#include <arm_neon.h>

#include "crypto/sha256_scan_engines.h"
#include "crypto/sha256_scan_kernel.h"

namespace {

struct NeonOps {
    using Vec = uint32x4_t;
    static constexpr int lanes = 4;
    static constexpr int passes = 1;

    [[gnu::always_inline]] static Vec splat(uint32_t x) { return vdupq_n_u32(x); }
    [[gnu::always_inline]] static Vec add(Vec a, Vec b) { return vaddq_u32(a, b); }
    [[gnu::always_inline]] static Vec sub(Vec a, Vec b) { return vsubq_u32(a, b); }
    template <int n>
    [[gnu::always_inline]] static Vec ror(Vec x) {
        return vsliq_n_u32(vshrq_n_u32(x, n), x, 32 - n);
    }
    template <int n>
    [[gnu::always_inline]] static Vec shr(Vec x) { return vshrq_n_u32(x, n); }
    [[gnu::always_inline]] static Vec xor3(Vec a, Vec b, Vec c) { return veorq_u32(veorq_u32(a, b), c); }
    [[gnu::always_inline]] static Vec ch(Vec e, Vec f, Vec g) { return vbslq_u32(e, f, g); }
    [[gnu::always_inline]] static Vec maj(Vec a, Vec b, Vec c) { return vbslq_u32(veorq_u32(a, b), c, b); }
    [[gnu::always_inline]] static Vec byte_swap(Vec x) {
        return vreinterpretq_u32_u8(vrev32q_u8(vreinterpretq_u8_u32(x)));
    }
    [[gnu::always_inline]] static Vec lane_nonces(uint32_t first) {
        static constexpr uint32_t offsets[4] = {0, 1, 2, 3};
        return vaddq_u32(vdupq_n_u32(first), vld1q_u32(offsets));
    }
    // Lane i's all-ones comparison result keeps bit i; the horizontal add
    // gathers the four bits.
    [[gnu::always_inline]] static uint32_t le_mask(Vec a, Vec b) {
        static constexpr uint32_t bits[4] = {1, 2, 4, 8};
        return vaddvq_u32(vandq_u32(vcleq_u32(a, b), vld1q_u32(bits)));
    }
};

}  // namespace

template <int vectors>
ScanOutcome scan_nonces_neon(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                             uint32_t count) {
    return scan_lanes<VectorShape<NeonOps, vectors>>(job, target, first_nonce, count);
}

template ScanOutcome scan_nonces_neon<1>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_neon<2>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
