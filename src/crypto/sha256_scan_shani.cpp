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

// K + W for four rounds whose W is constant, both halves ready.
struct ConstantQuad {
    __m128i low, high;
};

[[gnu::always_inline]] inline ConstantQuad constant_quad(__m128i wk) { return {wk, _mm_shuffle_epi32(wk, 0x0e)}; }

[[gnu::always_inline]] inline void four_rounds(State& s, const ConstantQuad& wk) {
    two_rounds(s, wk.low);
    two_rounds(s, wk.high);
}

// W[t..t+3] from W[t-16..t-1], given as four quads oldest first; msg1 is
// sha256msg1 of the oldest two.
[[gnu::always_inline]] inline __m128i next_quad(__m128i msg1, __m128i w2, __m128i w3) {
    return _mm_sha256msg2_epu32(_mm_add_epi32(msg1, _mm_alignr_epi8(w3, w2, 4)), w3);
}

// The job's constants, kept in memory and read as operands: with several
// streams the SHA instructions need every register they can reach.
//
// The SHA unit also runs sha256msg1 and sha256msg2, and every one of them
// takes an issue slot from sha256rnds2, so whatever the padding and the job
// fix is worked out here: rounds 0..3 of the header's block (round 3 only
// adds W3 to a and e), W16..W19 but for the nonce's terms, and sha256msg1
// wherever both its quads are fixed.
struct JobQuads {
    __m128i round4_abef;  // the header's block before round 4, less W3 in a and e
    __m128i round4_cdgh;
    __m128i schedule4;    // W16..W19 less sigma0(W3) and W3 in W18, W19
    State midstate;
    State iv;
    __m128i tail;         // W0..W2 of the second block, W3 left zero
    __m128i block_padding[3];  // W4..W15 of the header's second block
    __m128i digest_padding[2];  // W8..W15 of the second hash
    ConstantQuad block_padding_kw[3];
    ConstantQuad digest_padding_kw[2];
    __m128i block_msg1[3];  // for the header block's schedule quads 5..7
    __m128i digest_msg1;    // for the second hash's quad 6
    // The round constants, once for each hash: with one copy, Clang keeps
    // each constant loaded for the first hash live until the second and
    // copies it to another stack slot, three instructions instead of one.
    __m128i round_k[2][16];

    explicit JobQuads(const ScanJob& job)
        : round4_abef(_mm_set_epi32(int(job.round3_a), int(job.state3[0]), int(job.round3_e), int(job.state3[4]))),
          round4_cdgh(_mm_set_epi32(int(job.state3[1]), int(job.state3[2]), int(job.state3[5]), int(job.state3[6]))),
          schedule4(words(job.w16, job.w17, job.w18_part, job.w19_part)),
          midstate(load_state(job.midstate)),
          iv(load_state(sha256_iv)),
          tail(words(job.tail[0], job.tail[1], job.tail[2], 0)),
          block_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, 0), words(0, 0, 0, header_bits)},
          digest_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, digest_bits)} {
        for (int q = 0; q < 16; ++q)
            round_k[0][q] = round_k[1][q] = round_constants(q);
        for (int q = 1; q < 4; ++q)
            block_padding_kw[q - 1] = constant_quad(_mm_add_epi32(block_padding[q - 1], round_constants(q)));
        for (int q = 2; q < 4; ++q)
            digest_padding_kw[q - 2] = constant_quad(_mm_add_epi32(digest_padding[q - 2], round_constants(q)));
        block_msg1[0] = _mm_sha256msg1_epu32(block_padding[0], block_padding[1]);
        block_msg1[1] = _mm_sha256msg1_epu32(block_padding[1], block_padding[2]);
        // W12..W15 + sigma0(W13..W16): W16 is the job's too.
        block_msg1[2] = _mm_sha256msg1_epu32(block_padding[2], schedule4);
        digest_msg1 = _mm_sha256msg1_epu32(digest_padding[0], digest_padding[1]);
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

    // sha256msg1 for schedule quad q, read from the job where both its
    // quads are fixed.
    template <bool header_block, int q>
    [[gnu::always_inline]] static __m128i msg1(const JobQuads& job, const __m128i (&window)[4]) {
        if constexpr (header_block && q >= 5 && q <= 7)
            return job.block_msg1[q - 5];
        else if constexpr (!header_block && q == 6)
            return job.digest_msg1;
        else
            return _mm_sha256msg1_epu32(window[q % 4], window[(q + 1) % 4]);
    }

    // Schedule quads `first`.. with their rounds up to round `rounds`. w[i]
    // holds the last four quads of stream i, quad q in w[i][q % 4].
    template <bool header_block, int first, int rounds>
    [[gnu::always_inline]] static void schedule_rounds(const JobQuads& job, State (&s)[streams],
                                                       __m128i (&w)[streams][4]) {
        unroll<first, (rounds + 3) / 4>([&](auto q) __attribute__((always_inline)) {
            // With three streams or more the windows do not fit in the
            // registers; kept in memory, they are read as operands rather
            // than spilled and reloaded.
            if constexpr (streams >= 3)
                asm("" : : "r"(&w[0][0]) : "memory");
            each_stream([&](auto i) __attribute__((always_inline)) {
                __m128i(&window)[4] = w[i];
                window[q % 4] =
                    next_quad(msg1<header_block, q>(job, window), window[(q + 2) % 4], window[(q + 3) % 4]);
                const __m128i wk = _mm_add_epi32(window[q % 4], job.round_k[header_block ? 0 : 1][q]);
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
            const uint32_t w3 = ScalarOps::byte_swap(first + uint32_t(i));
            // W3 into a and e (lanes 3 and 1), and sigma0(W3), W3 into W18, W19.
            const __m128i w3_lanes = _mm_cvtsi32_si128(int(w3));
            s[i] = {_mm_add_epi32(job.round4_abef, _mm_shuffle_epi32(w3_lanes, 0x11)), job.round4_cdgh};
            const uint64_t high_terms = uint64_t(w3) << 32 | small_sigma0<ScalarOps>(w3);
            w[i][0] = _mm_add_epi32(job.schedule4, _mm_slli_si128(_mm_cvtsi64_si128(int64_t(high_terms)), 8));
            unroll<1, 4>([&](auto q) __attribute__((always_inline)) {
                w[i][q] = job.block_padding[q - 1];
                four_rounds(s[i], job.block_padding_kw[q - 1]);
            });
            four_rounds(s[i], _mm_add_epi32(w[i][0], job.round_k[0][4]));
        });
        schedule_rounds<true, 5, 64>(job, s, w);

        each_stream([&](auto i) __attribute__((always_inline)) {
            const __m128i abef = _mm_add_epi32(s[i].abef, job.midstate.abef);
            const __m128i cdgh = _mm_add_epi32(s[i].cdgh, job.midstate.cdgh);
            w[i][0] = _mm_shuffle_epi32(_mm_unpackhi_epi64(cdgh, abef), 0x1b);
            w[i][1] = _mm_shuffle_epi32(_mm_unpacklo_epi64(cdgh, abef), 0x1b);
            w[i][2] = job.digest_padding[0];
            w[i][3] = job.digest_padding[1];
            s[i] = job.iv;
            four_rounds(s[i], _mm_add_epi32(w[i][0], job.round_k[1][0]));
            four_rounds(s[i], _mm_add_epi32(w[i][1], job.round_k[1][1]));
            four_rounds(s[i], job.digest_padding_kw[0]);
            four_rounds(s[i], job.digest_padding_kw[1]);
        });
        schedule_rounds<false, 4, 62>(job, s, w);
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
