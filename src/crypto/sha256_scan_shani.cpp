// SHA-NI engine. sha256rnds2 does two rounds but has a long latency, so
// several nonces run side by side to keep the unit busy. How many is a
// shape: more streams hide more latency but need more of the 16 xmm
// registers the SHA instructions can reach, and past that they spill. Which
// wins depends on the core, so every shape is built and the miner times them.
#include <immintrin.h>

#include "crypto/sha256_scan_engines.h"
#include "crypto/sha256_scan_kernel.h"

namespace {

// sha256rnds2 keeps the state as {a, b, e, f} and {c, d, g, h}, a and c in
// the highest word.
struct State {
    __m128i abef, cdgh;
};

[[gnu::always_inline]] inline State load_state(const uint32_t s[8]) {
    return {_mm_set_epi32(int(s[0]), int(s[1]), int(s[4]), int(s[5])),
            _mm_set_epi32(int(s[2]), int(s[3]), int(s[6]), int(s[7]))};
}

[[gnu::always_inline]] inline __m128i words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    return _mm_setr_epi32(int(w0), int(w1), int(w2), int(w3));
}

[[gnu::always_inline]] inline __m128i round_constants(int quad) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_k + 4 * quad));
}

// Two rounds; the low two words of wk hold K + W for them.
[[gnu::always_inline]] inline void two_rounds(State& s, __m128i wk) {
    const __m128i next = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    s.cdgh = s.abef;
    s.abef = next;
}

[[gnu::always_inline]] inline void four_rounds(State& s, __m128i wk) {
    two_rounds(s, wk);
    two_rounds(s, _mm_shuffle_epi32(wk, 0x0e));
}

// W[t..t+3] from W[t-16..t-1], given as four quads oldest first.
[[gnu::always_inline]] inline __m128i next_quad(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

// The job's constants, kept in memory and read as operands: with several
// streams the SHA instructions need every register they can reach.
struct JobQuads {
    State after_round1;  // second block after rounds 0 and 1
    State midstate;
    State iv;
    __m128i tail;        // W0..W2 of the second block, W3 left zero
    __m128i k0;
    __m128i block_padding[3];     // W4..W15 of the header's second block
    __m128i block_padding_kw[3];  // and K + W for them
    __m128i digest_padding[2];    // W8..W15 of the second hash
    __m128i digest_padding_kw[2];
    __m128i round_k[16];

    explicit JobQuads(const ScanJob& job)
        : midstate(load_state(job.midstate)),
          iv(load_state(sha256_iv)),
          tail(words(job.tail[0], job.tail[1], job.tail[2], 0)),
          k0(round_constants(0)),
          block_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, 0), words(0, 0, 0, header_bits)},
          digest_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, digest_bits)} {
        for (int q = 0; q < 16; ++q)
            round_k[q] = round_constants(q);
        for (int q = 1; q < 4; ++q)
            block_padding_kw[q - 1] = _mm_add_epi32(block_padding[q - 1], round_k[q]);
        for (int q = 2; q < 4; ++q)
            digest_padding_kw[q - 2] = _mm_add_epi32(digest_padding[q - 2], round_k[q]);
        after_round1 = midstate;
        two_rounds(after_round1, _mm_add_epi32(tail, k0));
    }
};

template <int streams>
struct Shape {
    // Calls f(i) for every stream, unrolled so that each stream's values are
    // named at compile time and can stay in registers, not in a stack array.
    template <class F>
    [[gnu::always_inline]] static void each_stream(F&& f) {
        unroll<0, streams>(f);
    }

    // Schedule quads 4.. with their rounds up to round `rounds`. w[i] holds
    // the last four quads of stream i, quad q in w[i][q % 4], starting with
    // W0..W15.
    template <int rounds>
    [[gnu::always_inline]] static void schedule_rounds(const JobQuads& job, State (&s)[streams],
                                                       __m128i (&w)[streams][4]) {
        unroll<4, (rounds + 3) / 4>([&](auto q) __attribute__((always_inline)) {
            each_stream([&](auto i) __attribute__((always_inline)) {
                __m128i(&window)[4] = w[i];
                window[q % 4] = next_quad(window[q % 4], window[(q + 1) % 4], window[(q + 2) % 4],
                                          window[(q + 3) % 4]);
                const __m128i wk = _mm_add_epi32(window[q % 4], job.round_k[q]);
                if constexpr (4 * q + 2 == rounds)
                    two_rounds(s[i], wk);
                else
                    four_rounds(s[i], wk);
            });
        });
    }

    // Word 7 of the second hash, less the initial value's, for nonces first
    // .. first+streams-1. Like the vector engines, the last two rounds are
    // skipped: after round 61, f holds the e of round 60, which is all word
    // 7 needs.
    [[gnu::always_inline]] static void hash_word7(const JobQuads& job, uint32_t first,
                                                  uint32_t (&word7)[streams]) {
        State s[streams];
        __m128i w[streams][4];
        each_stream([&](auto i) __attribute__((always_inline)) {
            s[i] = job.after_round1;
            w[i][0] = _mm_insert_epi32(job.tail, int(ScalarOps::byte_swap(first + uint32_t(i))), 3);
            two_rounds(s[i], _mm_srli_si128(_mm_add_epi32(w[i][0], job.k0), 8));
            unroll<1, 4>([&](auto q) __attribute__((always_inline)) {
                w[i][q] = job.block_padding[q - 1];
                four_rounds(s[i], job.block_padding_kw[q - 1]);
            });
        });
        schedule_rounds<64>(job, s, w);

        each_stream([&](auto i) __attribute__((always_inline)) {
            const __m128i abef = _mm_add_epi32(s[i].abef, job.midstate.abef);
            const __m128i cdgh = _mm_add_epi32(s[i].cdgh, job.midstate.cdgh);
            w[i][0] = _mm_shuffle_epi32(_mm_unpackhi_epi64(cdgh, abef), 0x1b);
            w[i][1] = _mm_shuffle_epi32(_mm_unpacklo_epi64(cdgh, abef), 0x1b);
            w[i][2] = job.digest_padding[0];
            w[i][3] = job.digest_padding[1];
            s[i] = job.iv;
            four_rounds(s[i], _mm_add_epi32(w[i][0], job.round_k[0]));
            four_rounds(s[i], _mm_add_epi32(w[i][1], job.round_k[1]));
            four_rounds(s[i], job.digest_padding_kw[0]);
            four_rounds(s[i], job.digest_padding_kw[1]);
        });
        schedule_rounds<62>(job, s, w);
        each_stream([&](auto i) __attribute__((always_inline)) {
            word7[i] = uint32_t(_mm_cvtsi128_si32(s[i].abef));
        });
    }

    static ScanOutcome scan(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                            uint32_t count) {
        assert(count >= 1 && uint64_t(first_nonce) + count <= uint64_t(1) << 32);
        JobQuads quads(job);
        // Knowing the constants' values, the compilers rebuild them in every
        // batch rather than reading them from the job's block.
        asm("" : "+m"(quads));
        for (uint64_t done = 0; done < count; done += streams) {
            const uint32_t base = first_nonce + uint32_t(done);
            uint32_t word7[streams];
            hash_word7(quads, base, word7);
            for (int i = 0; i < streams && done + i < count; ++i) {
                const uint32_t nonce = base + uint32_t(i);
                if (ScalarOps::byte_swap(word7[i] + sha256_iv[7]) <= target[7] &&
                    nonce_meets_target(job, target, nonce))
                    return {true, nonce, done + uint64_t(i) + 1};
            }
        }
        return {false, 0, count};
    }
};

}  // namespace

template <int streams>
ScanOutcome scan_nonces_shani(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                              uint32_t count) {
    return Shape<streams>::scan(job, target, first_nonce, count);
}

template ScanOutcome scan_nonces_shani<1>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_shani<2>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_shani<3>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_shani<4>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);

// Twelve chains of sha256rnds2 that never wait on each other, enough to fill
// the unit whatever its latency and issue rate: what the unit can do when
// nothing holds it up. Runs 12 * turns of them.
uint32_t shani_unit_loop(uint64_t turns) {
    __m128i chain[12];
    for (int i = 0; i < 12; ++i)
        chain[i] = _mm_set1_epi32(i);
    const __m128i other = _mm_set1_epi32(0x5be0cd19);
    const __m128i wk = _mm_set1_epi32(0x428a2f98);
    for (uint64_t turn = 0; turn < turns; ++turn)
        unroll<0, 12>([&](auto i) __attribute__((always_inline)) {
            chain[i] = _mm_sha256rnds2_epu32(other, chain[i], wk);
        });
    __m128i all = chain[0];
    for (int i = 1; i < 12; ++i)
        all = _mm_xor_si128(all, chain[i]);
    return uint32_t(_mm_cvtsi128_si32(all));
}
