// AArch64 SHA-2 engine (the Armv8 Cryptographic Extension). sha256h and
// sha256h2 do four rounds together, the first giving the new a..d and the
// second the new e..h; sha256su0 and sha256su1 make the next four schedule
// words. Each depends on the previous four rounds, so several nonces run
// side by side to keep the unit busy, as the SHA-NI engine does on x86.
// sha256h overwrites a..d, which sha256h2 still needs: one register copy
// per four rounds is part of the cost.
//
// Unlike SHA-NI the state is kept in its natural order ({a, b, c, d} and
// {e, f, g, h}, a in lane 0), so the first hash's state plus the midstate is
// the second hash's message W0..W7 as it stands.
#include <arm_neon.h>

#include "crypto/sha256_scan_engines.h"
#include "crypto/sha256_scan_kernel.h"

namespace {

struct State {
    uint32x4_t abcd, efgh;
};

[[gnu::always_inline]] inline State load_state(const uint32_t s[8]) {
    return {vld1q_u32(s), vld1q_u32(s + 4)};
}

[[gnu::always_inline]] inline uint32x4_t words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    const uint32_t w[4] = {w0, w1, w2, w3};
    return vld1q_u32(w);
}

[[gnu::always_inline]] inline uint32x4_t round_constants(int quad) { return vld1q_u32(sha256_k + 4 * quad); }

// Four rounds; wk holds K + W for them.
[[gnu::always_inline]] inline void four_rounds(State& s, uint32x4_t wk) {
    const uint32x4_t abcd = s.abcd;
    s.abcd = vsha256hq_u32(abcd, s.efgh, wk);
    s.efgh = vsha256h2q_u32(s.efgh, abcd, wk);
}

// W[t..t+3] from W[t-16..t-1], given as four quads oldest first.
[[gnu::always_inline]] inline uint32x4_t next_quad(uint32x4_t w0, uint32x4_t w1, uint32x4_t w2,
                                                   uint32x4_t w3) {
    return vsha256su1q_u32(vsha256su0q_u32(w0, w1), w2, w3);
}

// The job's constants: its midstate, W0..W2 of the header's second block
// (W3, the nonce, left zero) and K + W for the constant padding quads.
struct JobQuads {
    State midstate;
    uint32x4_t tail;
    uint32x4_t k0;
    uint32x4_t block_padding[3];    // W4..W15 of the header's second block
    uint32x4_t block_padding_kw[3];
    uint32x4_t digest_padding[2];   // W8..W15 of the second hash
    uint32x4_t digest_padding_kw[2];
    uint32x4_t round_k[16];

    explicit JobQuads(const ScanJob& job)
        : midstate(load_state(job.midstate)),
          tail(words(job.tail[0], job.tail[1], job.tail[2], 0)),
          k0(round_constants(0)),
          block_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, 0), words(0, 0, 0, header_bits)},
          digest_padding{words(padding_word, 0, 0, 0), words(0, 0, 0, digest_bits)} {
        for (int q = 0; q < 16; ++q)
            round_k[q] = round_constants(q);
        for (int q = 1; q < 4; ++q)
            block_padding_kw[q - 1] = vaddq_u32(block_padding[q - 1], round_k[q]);
        for (int q = 2; q < 4; ++q)
            digest_padding_kw[q - 2] = vaddq_u32(digest_padding[q - 2], round_k[q]);
    }
};

// How many streams run side by side is a shape. On the cores whose timings
// Arm publishes the hash instructions issue on one pipe and take about four
// cycles, so two or three streams keep that pipe busy; with four the
// registers run out and it spills (scripts/hot_loop_profile.py). Every shape
// is built and the miner times them.
template <int streams>
struct Shape {
    template <class F>
    [[gnu::always_inline]] static void each_stream(F&& f) {
        unroll<0, streams>(f);
    }

    // Schedule quads 4..15 with their rounds. w[i] holds the last four quads of
    // stream i, quad q in w[i][q % 4], starting with W0..W15. The last quad of
    // the second hash needs only e..h: its h is the e made by round 60, word 7
    // of the hash less the initial value.
    template <bool last_efgh_only>
    [[gnu::always_inline]] static void schedule_rounds(const JobQuads& job, State (&s)[streams],
                                                       uint32x4_t (&w)[streams][4]) {
        unroll<4, 16>([&](auto q) __attribute__((always_inline)) {
            each_stream([&](auto i) __attribute__((always_inline)) {
                uint32x4_t(&window)[4] = w[i];
                window[q % 4] =
                    next_quad(window[q % 4], window[(q + 1) % 4], window[(q + 2) % 4], window[(q + 3) % 4]);
                const uint32x4_t wk = vaddq_u32(window[q % 4], job.round_k[q]);
                if constexpr (last_efgh_only && q == 15)
                    s[i].efgh = vsha256h2q_u32(s[i].efgh, s[i].abcd, wk);
                else
                    four_rounds(s[i], wk);
            });
        });
    }

    // Word 7 of the second hash, less the initial value's word 7, for nonces
    // first .. first+streams-1.
    [[gnu::always_inline]] static void hash_word7(const JobQuads& job, uint32_t first,
                                                  uint32_t (&word7)[streams]) {
        State s[streams];
        uint32x4_t w[streams][4];
        each_stream([&](auto i) __attribute__((always_inline)) {
            s[i] = job.midstate;
            w[i][0] = vsetq_lane_u32(ScalarOps::byte_swap(first + uint32_t(i)), job.tail, 3);
            four_rounds(s[i], vaddq_u32(w[i][0], job.k0));
            unroll<1, 4>([&](auto q) __attribute__((always_inline)) {
                w[i][q] = job.block_padding[q - 1];
                four_rounds(s[i], job.block_padding_kw[q - 1]);
            });
        });
        schedule_rounds<false>(job, s, w);

        const State iv = load_state(sha256_iv);
        each_stream([&](auto i) __attribute__((always_inline)) {
            w[i][0] = vaddq_u32(s[i].abcd, job.midstate.abcd);
            w[i][1] = vaddq_u32(s[i].efgh, job.midstate.efgh);
            w[i][2] = job.digest_padding[0];
            w[i][3] = job.digest_padding[1];
            s[i] = iv;
            four_rounds(s[i], vaddq_u32(w[i][0], job.round_k[0]));
            four_rounds(s[i], vaddq_u32(w[i][1], job.round_k[1]));
            four_rounds(s[i], job.digest_padding_kw[0]);
            four_rounds(s[i], job.digest_padding_kw[1]);
        });
        schedule_rounds<true>(job, s, w);
        each_stream([&](auto i) __attribute__((always_inline)) { word7[i] = vgetq_lane_u32(s[i].efgh, 3); });
    }

    static ScanOutcome scan(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                            uint32_t count) {
        assert(count >= 1 && uint64_t(first_nonce) + count <= uint64_t(1) << 32);
        JobQuads quads(job);
        // As in the vector kernel: knowing the constants' values, GCC reloads
        // them from literal pools (an adrp and a load each) in every batch
        // rather than reading them from the job's block.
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
ScanOutcome scan_nonces_armsha2(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                                uint32_t count) {
    return Shape<streams>::scan(job, target, first_nonce, count);
}

template ScanOutcome scan_nonces_armsha2<1>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_armsha2<2>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_armsha2<3>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);
template ScanOutcome scan_nonces_armsha2<4>(const ScanJob&, const uint32_t*, uint32_t, uint32_t);

// Six chains each of sha256h and sha256h2 that never wait on each other,
// enough to fill the unit whatever its latency and issue rate. Runs
// 12 * turns of them.
uint32_t armsha2_unit_loop(uint64_t turns) {
    uint32x4_t chain[12];
    for (int i = 0; i < 12; ++i)
        chain[i] = vdupq_n_u32(uint32_t(i));
    const uint32x4_t other = vdupq_n_u32(0x5be0cd19);
    const uint32x4_t wk = vdupq_n_u32(0x428a2f98);
    for (uint64_t turn = 0; turn < turns; ++turn)
        unroll<0, 12>([&](auto i) __attribute__((always_inline)) {
            if constexpr (i % 2 == 0)
                chain[i] = vsha256hq_u32(chain[i], other, wk);
            else
                chain[i] = vsha256h2q_u32(chain[i], other, wk);
        });
    uint32x4_t all = chain[0];
    for (int i = 1; i < 12; ++i)
        all = veorq_u32(all, chain[i]);
    return vgetq_lane_u32(all, 0);
}
