// Eight nonces per 256-bit vector, one vector or two in flight. AVX2 has no
// rotate, so each is two shifts and an or.
#include <immintrin.h>

#include "crypto/sha256_scan_engines.h"
#include "crypto/sha256_scan_kernel.h"

namespace {

struct Avx2Ops {
    using Vec = __m256i;
    static constexpr int lanes = 8;
    static constexpr int passes = 1;

    static Vec splat(uint32_t x) { return _mm256_set1_epi32(int(x)); }
    static Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
    template <int n>
    static Vec ror(Vec x) {
        return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
    }
    template <int n>
    static Vec shr(Vec x) { return _mm256_srli_epi32(x, n); }
    static Vec xor3(Vec a, Vec b, Vec c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
    static Vec ch(Vec e, Vec f, Vec g) {
        return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
    }
    // b ^ c here is a ^ b of the previous round, so the compiler reuses it.
    static Vec maj(Vec a, Vec b, Vec c) {
        return _mm256_xor_si256(b, _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(b, c)));
    }
    static Vec byte_swap(Vec x) {
        const Vec order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        return _mm256_shuffle_epi8(x, order);
    }
    static Vec lane_nonces(uint32_t first) {
        return add(splat(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // Unsigned a <= b is min(a, b) == a.
    static uint32_t le_mask(Vec a, Vec b) {
        const Vec le = _mm256_cmpeq_epi32(_mm256_min_epu32(a, b), a);
        return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(le)));
    }
};

}  // namespace

template <int vectors>
ScanOutcome scan_nonces_avx2(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                             uint32_t count) {
    return scan_lanes<VectorShape<Avx2Ops, vectors>>(job, target, first_nonce, count);
}

template ScanOutcome scan_nonces_avx2<1>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_avx2<2>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
