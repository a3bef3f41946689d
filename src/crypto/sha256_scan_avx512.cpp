// Sixteen nonces per 512-bit vector, with native rotates and ternary logic:
// each sigma is three rotates and one three-way xor, ch and maj one
// instruction each. One pass is bound by the rounds' latency on the cores
// where the pipes are wide, so two vectors (32 nonces) side by side is the
// other shape.

// GCC 12 reports the deliberately undefined value inside its own
// _mm512_undefined_epi32 wherever a rotate or shift is inlined (GCC bug
// 105593); the warning is located in the header, so silence it there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "crypto/sha256_scan_engines.h"
#include "crypto/sha256_scan_kernel.h"

namespace {

struct Avx512Ops {
    using Vec = __m512i;
    static constexpr int lanes = 16;
    static constexpr int passes = 1;

    // Truth tables for ternary logic, inputs a = 0xf0, b = 0xcc, c = 0xaa.
    static constexpr int xor3_table = 0x96;    // a ^ b ^ c
    static constexpr int choose_table = 0xca;  // a ? b : c
    static constexpr int majority_table = 0xe8;

    static Vec splat(uint32_t x) { return _mm512_set1_epi32(int(x)); }
    static Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
    template <int n>
    static Vec ror(Vec x) { return _mm512_ror_epi32(x, n); }
    template <int n>
    static Vec shr(Vec x) { return _mm512_srli_epi32(x, n); }
    static Vec xor3(Vec a, Vec b, Vec c) { return _mm512_ternarylogic_epi32(a, b, c, xor3_table); }
    static Vec ch(Vec e, Vec f, Vec g) { return _mm512_ternarylogic_epi32(e, f, g, choose_table); }
    static Vec maj(Vec a, Vec b, Vec c) { return _mm512_ternarylogic_epi32(a, b, c, majority_table); }
    // Bytes 3 and 1 come from a right rotate by 8, bytes 2 and 0 from a left
    // one; AVX-512F has no byte shuffle on 512-bit vectors.
    static Vec byte_swap(Vec x) {
        return _mm512_ternarylogic_epi32(splat(0xff00ff00), _mm512_ror_epi32(x, 8), _mm512_rol_epi32(x, 8),
                                         choose_table);
    }
    static Vec lane_nonces(uint32_t first) {
        return add(splat(first), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    static uint32_t le_mask(Vec a, Vec b) { return _mm512_cmple_epu32_mask(a, b); }
};

}  // namespace

template <int vectors>
ScanOutcome scan_nonces_avx512(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                               uint32_t count) {
    return scan_lanes<VectorShape<Avx512Ops, vectors>>(job, target, first_nonce, count);
}

template ScanOutcome scan_nonces_avx512<1>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_avx512<2>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
