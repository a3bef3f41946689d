// SHA-NI engine. sha256rnds2 does two rounds but has a long latency, so
// several nonces run side by side to keep the unit busy.
#include <immintrin.h>

#include "crypto/sha256_scan_engines.h"
#include "crypto/sha256_scan_kernel.h"

namespace {

constexpr int streams = 4;

// sha256rnds2 keeps the state as {a, b, e, f} and {c, d, g, h}, a and c in
// the highest word.
struct State {
    __m128i abef, cdgh;
};

State load_state(const uint32_t s[8]) {
    return {_mm_set_epi32(int(s[0]), int(s[1]), int(s[4]), int(s[5])),
            _mm_set_epi32(int(s[2]), int(s[3]), int(s[6]), int(s[7]))};
}

__m128i words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    return _mm_setr_epi32(int(w0), int(w1), int(w2), int(w3));
}

__m128i round_constants(int quad) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_k + 4 * quad));
}

// Two rounds; the low two words of wk hold K + W for them.
void two_rounds(State& s, __m128i wk) {
    const __m128i next = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    s.cdgh = s.abef;
    s.abef = next;
}

void four_rounds(State& s, __m128i wk) {
    two_rounds(s, wk);
    two_rounds(s, _mm_shuffle_epi32(wk, 0x0e));
}

// W[t..t+3] from W[t-16..t-1], given as four quads oldest first.
__m128i next_quad(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

// Calls f(i) for every stream, unrolled so that each stream's values are
// named at compile time and can stay in registers, not in a stack array.
template <class F>
[[gnu::always_inline]] inline void each_stream(F&& f) {
    unroll<0, streams>(f);
}

// Schedule quads 4.. with their rounds up to round `rounds`. w[i] holds the
// last four quads of stream i, quad q in w[i][q % 4], starting with W0..W15.
template <int rounds>
[[gnu::always_inline]] inline void schedule_rounds(State (&s)[streams], __m128i (&w)[streams][4]) {
    unroll<4, (rounds + 3) / 4>([&](auto q) __attribute__((always_inline)) {
        each_stream([&](auto i) __attribute__((always_inline)) {
            __m128i(&window)[4] = w[i];
            window[q % 4] =
                next_quad(window[q % 4], window[(q + 1) % 4], window[(q + 2) % 4], window[(q + 3) % 4]);
            const __m128i wk = _mm_add_epi32(window[q % 4], round_constants(q));
            if constexpr (4 * q + 2 == rounds)
                two_rounds(s[i], wk);
            else
                four_rounds(s[i], wk);
        });
    });
}

struct JobQuads {
    State after_round1;   // second block after rounds 0 and 1
    State midstate;
    __m128i tail;         // W0..W2 of the second block, W3 left zero
    __m128i block_padding[3];
    __m128i digest_padding[2];

    explicit JobQuads(const ScanJob& job)
        : midstate(load_state(job.midstate)),
          tail(words(job.tail[0], job.tail[1], job.tail[2], 0)),
          block_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, 0), words(0, 0, 0, header_bits)},
          digest_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, digest_bits)} {
        after_round1 = midstate;
        two_rounds(after_round1, _mm_add_epi32(tail, round_constants(0)));
    }
};

// Word 7 of the second hash for nonces first .. first+streams-1. Like the
// vector engines, the last two rounds are skipped: after round 61, f holds
// the e of round 60, which is all word 7 needs.
[[gnu::always_inline]] inline void hash_word7(const JobQuads& job, uint32_t first,
                                              uint32_t (&word7)[streams]) {
    State s[streams];
    __m128i w[streams][4];
    each_stream([&](auto i) __attribute__((always_inline)) {
        s[i] = job.after_round1;
        w[i][0] = _mm_insert_epi32(job.tail, int(ScalarOps::byte_swap(first + uint32_t(i))), 3);
        two_rounds(s[i], _mm_srli_si128(_mm_add_epi32(w[i][0], round_constants(0)), 8));
        unroll<1, 4>([&](auto q) __attribute__((always_inline)) {
            w[i][q] = job.block_padding[q - 1];
            four_rounds(s[i], _mm_add_epi32(w[i][q], round_constants(q)));
        });
    });
    schedule_rounds<64>(s, w);

    const State iv = load_state(sha256_iv);
    each_stream([&](auto i) __attribute__((always_inline)) {
        const __m128i abef = _mm_add_epi32(s[i].abef, job.midstate.abef);
        const __m128i cdgh = _mm_add_epi32(s[i].cdgh, job.midstate.cdgh);
        w[i][0] = _mm_shuffle_epi32(_mm_unpackhi_epi64(cdgh, abef), 0x1b);
        w[i][1] = _mm_shuffle_epi32(_mm_unpacklo_epi64(cdgh, abef), 0x1b);
        w[i][2] = job.digest_padding[0];
        w[i][3] = job.digest_padding[1];
        s[i] = iv;
        unroll<0, 4>([&](auto q) __attribute__((always_inline)) {
            four_rounds(s[i], _mm_add_epi32(w[i][q], round_constants(q)));
        });
    });
    schedule_rounds<62>(s, w);
    for (int i = 0; i < streams; ++i)
        word7[i] = uint32_t(_mm_cvtsi128_si32(s[i].abef)) + sha256_iv[7];
}

}  // namespace

ScanOutcome scan_nonces_shani(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                              uint32_t count) {
    assert(count >= 1 && uint64_t(first_nonce) + count <= uint64_t(1) << 32);
    const JobQuads quads(job);
    for (uint64_t done = 0; done < count; done += streams) {
        const uint32_t base = first_nonce + uint32_t(done);
        uint32_t word7[streams];
        hash_word7(quads, base, word7);
        for (int i = 0; i < streams && done + i < count; ++i) {
            const uint32_t nonce = base + uint32_t(i);
            if (ScalarOps::byte_swap(word7[i]) <= target[7] && nonce_meets_target(job, target, nonce))
                return {true, nonce, done + uint64_t(i) + 1};
        }
    }
    return {false, 0, count};
}
