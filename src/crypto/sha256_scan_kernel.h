#pragma once

// The nonce scan written once over a lane type. Ops::Vec holds Ops::lanes
// 32-bit words, one per nonce, in Ops::passes independent hashes; Ops
// supplies splat, add, sub, rotate, shift, xor3, ch, maj, byte swap, the
// lanes' nonces and an unsigned <= lane mask. Each engine file instantiates
// scan_lanes with its own Ops.
//
// Everything sits in an unnamed namespace on purpose: the engine files are
// compiled with different instruction-set flags, and an inline function or
// std:: template shared between them could be merged by the linker into one
// copy that uses instructions the running CPU lacks. For the same reason the
// code here calls no std:: functions.

#include <cassert>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "crypto/scan_engine.h"
#include "crypto/scan_job.h"
#include "crypto/sha256_constants.h"

namespace {

// The constant message words: padding bit and bit length of the 80-byte
// header (second block W4 and W15) and of the 32-byte first hash (W8, W15).
constexpr uint32_t padding_word = 0x80000000;
constexpr uint32_t header_bits = 640;
constexpr uint32_t digest_bits = 256;

struct ScalarOps {
    using Vec = uint32_t;
    static constexpr int lanes = 1;
    static constexpr int passes = 1;

    static constexpr Vec splat(uint32_t x) { return x; }
    static constexpr Vec add(Vec a, Vec b) { return a + b; }
    static constexpr Vec sub(Vec a, Vec b) { return a - b; }
    template <int n>
    static constexpr Vec ror(Vec x) { return x >> n | x << (32 - n); }
    template <int n>
    static constexpr Vec shr(Vec x) { return x >> n; }
    static constexpr Vec xor3(Vec a, Vec b, Vec c) { return a ^ b ^ c; }
    static constexpr Vec ch(Vec e, Vec f, Vec g) { return g ^ (e & (f ^ g)); }
    // b ^ c here is a ^ b of the previous round, so the compiler reuses it.
    static constexpr Vec maj(Vec a, Vec b, Vec c) { return b ^ ((a ^ b) & (b ^ c)); }
    static constexpr Vec byte_swap(Vec x) {
        return x >> 24 | (x >> 8 & 0xff00) | (x << 8 & 0xff0000) | x << 24;
    }
    static constexpr Vec lane_nonces(uint32_t first) { return first; }
    static constexpr uint32_t le_mask(Vec a, Vec b) { return a <= b; }
};

template <class Ops>
using Vec = typename Ops::Vec;

// The round and schedule helpers below are forced inline: GCC otherwise
// folds rounds t and t + 8 (same code once the slots rotate back) into one
// out-of-line function and calls it, passing the state through memory.
template <class Ops>
[[gnu::always_inline]] constexpr Vec<Ops> big_sigma0(Vec<Ops> x) {
    return Ops::xor3(Ops::template ror<2>(x), Ops::template ror<13>(x), Ops::template ror<22>(x));
}
template <class Ops>
[[gnu::always_inline]] constexpr Vec<Ops> big_sigma1(Vec<Ops> x) {
    return Ops::xor3(Ops::template ror<6>(x), Ops::template ror<11>(x), Ops::template ror<25>(x));
}
template <class Ops>
[[gnu::always_inline]] constexpr Vec<Ops> small_sigma0(Vec<Ops> x) {
    return Ops::xor3(Ops::template ror<7>(x), Ops::template ror<18>(x), Ops::template shr<3>(x));
}
template <class Ops>
[[gnu::always_inline]] constexpr Vec<Ops> small_sigma1(Vec<Ops> x) {
    return Ops::xor3(Ops::template ror<17>(x), Ops::template ror<19>(x), Ops::template shr<10>(x));
}

template <class Ops>
[[gnu::always_inline]] inline Vec<Ops> expand(Vec<Ops> w2, Vec<Ops> w7, Vec<Ops> w15, Vec<Ops> w16) {
    return Ops::add(Ops::add(small_sigma1<Ops>(w2), w7), Ops::add(small_sigma0<Ops>(w15), w16));
}

// Slot of working variable k (0 = a .. 7 = h) before round t: rather than
// shifting eight words every round, the names rotate over a fixed array.
constexpr int slot(int k, int t) { return (k - t) & 7; }

// Round t; kw is K[t] + W[t]. Ops::passes says how many independent hashes
// the lane type runs side by side. With one, the round's dependency chains
// bound the speed, so both are kept short: the terms known early (d, h, kw)
// are summed off the e chain and the new e is one add after sigma1(e); the
// new a is sigma0(a) + (maj + (e' - d)), one add after sigma0(a). With two
// in flight the number of operations bounds it instead, and the textbook
// t1 + t2 form saves that subtraction.
template <class Ops, int t>
[[gnu::always_inline]] inline void sha_round(Vec<Ops> (&s)[8], Vec<Ops> kw) {
    const Vec<Ops> a = s[slot(0, t)];
    const Vec<Ops> d = s[slot(3, t)];
    const Vec<Ops> e = s[slot(4, t)];
    const Vec<Ops> h = s[slot(7, t)];
    const Vec<Ops> choose = Ops::ch(e, s[slot(5, t)], s[slot(6, t)]);
    const Vec<Ops> majority = Ops::maj(a, s[slot(1, t)], s[slot(2, t)]);
    if constexpr (Ops::passes > 1) {
        const Vec<Ops> t1 = Ops::add(Ops::add(Ops::add(h, kw), choose), big_sigma1<Ops>(e));
        s[slot(3, t)] = Ops::add(d, t1);
        s[slot(7, t)] = Ops::add(t1, Ops::add(big_sigma0<Ops>(a), majority));
    } else {
        const Vec<Ops> dhk = Ops::add(d, Ops::add(h, kw));
        const Vec<Ops> e_new = Ops::add(Ops::add(dhk, choose), big_sigma1<Ops>(e));
        s[slot(3, t)] = e_new;
        s[slot(7, t)] = Ops::add(big_sigma0<Ops>(a), Ops::add(majority, Ops::sub(e_new, d)));
    }
}

// Two vectors of Inner as one lane type: each operation is issued for both
// halves back to back, so the two hashes' dependency chains overlap.
template <class Inner>
struct PairOps {
    struct Vec {
        typename Inner::Vec low, high;
    };
    static constexpr int lanes = 2 * Inner::lanes;
    static constexpr int passes = 2 * Inner::passes;

    [[gnu::always_inline]] static Vec splat(uint32_t x) { return {Inner::splat(x), Inner::splat(x)}; }
    [[gnu::always_inline]] static Vec add(Vec a, Vec b) {
        return {Inner::add(a.low, b.low), Inner::add(a.high, b.high)};
    }
    [[gnu::always_inline]] static Vec sub(Vec a, Vec b) {
        return {Inner::sub(a.low, b.low), Inner::sub(a.high, b.high)};
    }
    template <int n>
    [[gnu::always_inline]] static Vec ror(Vec x) {
        return {Inner::template ror<n>(x.low), Inner::template ror<n>(x.high)};
    }
    template <int n>
    [[gnu::always_inline]] static Vec shr(Vec x) {
        return {Inner::template shr<n>(x.low), Inner::template shr<n>(x.high)};
    }
    [[gnu::always_inline]] static Vec xor3(Vec a, Vec b, Vec c) {
        return {Inner::xor3(a.low, b.low, c.low), Inner::xor3(a.high, b.high, c.high)};
    }
    [[gnu::always_inline]] static Vec ch(Vec e, Vec f, Vec g) {
        return {Inner::ch(e.low, f.low, g.low), Inner::ch(e.high, f.high, g.high)};
    }
    [[gnu::always_inline]] static Vec maj(Vec a, Vec b, Vec c) {
        return {Inner::maj(a.low, b.low, c.low), Inner::maj(a.high, b.high, c.high)};
    }
    [[gnu::always_inline]] static Vec byte_swap(Vec x) {
        return {Inner::byte_swap(x.low), Inner::byte_swap(x.high)};
    }
    [[gnu::always_inline]] static Vec lane_nonces(uint32_t first) {
        return {Inner::lane_nonces(first), Inner::lane_nonces(first + Inner::lanes)};
    }
    [[gnu::always_inline]] static uint32_t le_mask(Vec a, Vec b) {
        return Inner::le_mask(a.low, b.low) | Inner::le_mask(a.high, b.high) << Inner::lanes;
    }
};

// Calls f(std::integral_constant<int, t>) for t = first .. last-1, fully
// unrolled so every round sees its index as a constant. Forced inline: left
// to itself GCC outlines long runs of rounds and passes the state through
// memory.
template <int first, class F, int... i>
[[gnu::always_inline]] inline void unroll_from(F&& f, std::integer_sequence<int, i...>) {
    (f(std::integral_constant<int, first + i>{}), ...);
}
template <int first, int last, class F>
[[gnu::always_inline]] inline void unroll(F&& f) {
    unroll_from<first>(f, std::make_integer_sequence<int, last - first>{});
}

// Rounds first .. last-1, each making its schedule word from the last
// sixteen, as a loop over eight rounds at a time (the working variables'
// slots repeat every eight). Fully unrolled, two passes of every round no
// longer fit the instruction caches and decoding bounds the speed. The
// words stay in memory and are read back as operands.
template <class Ops, int first, int last>
[[gnu::always_inline]] inline void rolled_rounds(const Vec<Ops>* round_k, Vec<Ops> (&s)[8],
                                                 Vec<Ops> (&w)[64]) {
    static_assert(first >= 16 && first % 8 == 0 && (last - first) % 8 == 0 && last <= 64);
#pragma GCC unroll 1
    for (int base = first; base < last; base += 8) {
        // Without this GCC carries the last sixteen words from one pass of
        // the loop to the next in registers and stack slots, shuffling about
        // eighty of them every pass.
        asm("" : : "r"(&w[0]) : "memory");
        unroll<0, 8>([&](auto j) __attribute__((always_inline)) {
            const int t = base + j;
            w[t] = expand<Ops>(w[t - 2], w[t - 7], w[t - 15], w[t - 16]);
            sha_round<Ops, j>(s, Ops::add(w[t], round_k[t]));
        });
    }
}

// K[t] + W[t] for the second block's constant words W4..W15.
constexpr uint32_t block_padding_kw(int t) {
    return sha256_k[t] + (t == 4 ? padding_word : t == 15 ? header_bits : 0);
}

// K[t] + W[t] for the second hash's constant words W8..W15.
constexpr uint32_t digest_padding_kw(int t) {
    return sha256_k[t] + (t == 8 ? padding_word : t == 15 ? digest_bits : 0);
}

// The job's nonce-independent values and the round constants, broadcast
// once per scan call. Keeping the broadcasts in memory lets every round add
// its constant straight from L1; GCC would otherwise rebuild each one from
// an immediate in every batch.
template <class Ops>
struct JobLanes {
    Vec<Ops> midstate[8];
    Vec<Ops> state3[8];
    Vec<Ops> round3_e, round3_a;
    Vec<Ops> w16, w17;
    Vec<Ops> w18_part, w19_part, w31_part;
    Vec<Ops> target7;
    Vec<Ops> round_k[64];
    Vec<Ops> block_kw[16];   // used from round 4
    Vec<Ops> digest_kw[16];  // used from round 8

    JobLanes(const ScanJob& job, uint32_t target_word7)
        : round3_e(Ops::splat(job.round3_e)),
          round3_a(Ops::splat(job.round3_a)),
          w16(Ops::splat(job.w16)),
          w17(Ops::splat(job.w17)),
          w18_part(Ops::splat(job.w18_part)),
          w19_part(Ops::splat(job.w19_part)),
          w31_part(Ops::splat(job.w31_part)),
          target7(Ops::splat(target_word7)) {
        for (int k = 0; k < 8; ++k) {
            midstate[k] = Ops::splat(job.midstate[k]);
            state3[k] = Ops::splat(job.state3[k]);
        }
        for (int t = 0; t < 64; ++t)
            round_k[t] = Ops::splat(sha256_k[t]);
        for (int t = 0; t < 16; ++t) {
            block_kw[t] = Ops::splat(block_padding_kw(t));
            digest_kw[t] = Ops::splat(digest_padding_kw(t));
        }
    }
};

// Second block, W16..W31. W4..W15 are padding constants and only W3 varies,
// so the early words reduce to a few terms around the job's constant parts.
template <class Ops, int t>
[[gnu::always_inline]] inline Vec<Ops> block_word(const JobLanes<Ops>& job, const Vec<Ops> (&w)[64]) {
    using O = Ops;
    if constexpr (t == 16)
        return job.w16;
    else if constexpr (t == 17)
        return job.w17;
    else if constexpr (t == 18)
        return O::add(job.w18_part, small_sigma0<O>(w[3]));
    else if constexpr (t == 19)
        return O::add(job.w19_part, w[3]);
    else if constexpr (t == 20)
        return O::add(small_sigma1<O>(w[18]), O::splat(padding_word));
    else if constexpr (t == 21)
        return small_sigma1<O>(w[19]);
    else if constexpr (t == 22)
        return O::add(small_sigma1<O>(w[20]), O::splat(header_bits));
    else if constexpr (t <= 29)
        return O::add(small_sigma1<O>(w[t - 2]), w[t - 7]);
    else if constexpr (t == 30)
        return O::add(O::add(small_sigma1<O>(w[28]), w[23]),
                      O::splat(small_sigma0<ScalarOps>(header_bits)));
    else {
        static_assert(t == 31);
        return O::add(O::add(small_sigma1<O>(w[29]), w[24]), job.w31_part);
    }
}

// First hash of the header with these nonces: rounds 3..63 of the second
// block on top of the job's state after round 2, plus the midstate.
template <class Ops>
[[gnu::always_inline]] inline void first_hash(const JobLanes<Ops>& job, uint32_t first_nonce,
                                              Vec<Ops> (&digest)[8]) {
    using O = Ops;
    Vec<O> w[64];
    w[3] = O::byte_swap(O::lane_nonces(first_nonce));
    Vec<O> s[8];
    for (int k = 0; k < 8; ++k)
        s[slot(k, 3)] = job.state3[k];
    s[slot(3, 3)] = O::add(job.round3_e, w[3]);
    s[slot(7, 3)] = O::add(job.round3_a, w[3]);
    unroll<4, 16>([&](auto t) __attribute__((always_inline)) { sha_round<O, t>(s, job.block_kw[t]); });
    unroll<16, 32>([&](auto t) __attribute__((always_inline)) {
        w[t] = block_word<O, t>(job, w);
        sha_round<O, t>(s, O::add(w[t], job.round_k[t]));
    });
    rolled_rounds<O, 32, 64>(job.round_k, s, w);
    for (int k = 0; k < 8; ++k)
        digest[k] = O::add(s[slot(k, 64)], job.midstate[k]);
}

// Round 0 from the constant initial state: everything but W0 folds.
constexpr uint32_t iv_round0_t1 =
    sha256_iv[7] + big_sigma1<ScalarOps>(sha256_iv[4]) +
    ScalarOps::ch(sha256_iv[4], sha256_iv[5], sha256_iv[6]) + sha256_k[0];
constexpr uint32_t iv_round0_t2 =
    big_sigma0<ScalarOps>(sha256_iv[0]) + ScalarOps::maj(sha256_iv[0], sha256_iv[1], sha256_iv[2]);

// Word 7 of the second hash is iv[7] + h after round 63, and that h is the e
// made by round 60: rounds 61..63 and the last schedule words never matter.
// The a-halves of rounds 57..60 are dead too and the compiler drops them.
template <class Ops>
[[gnu::always_inline]] inline Vec<Ops> second_hash_word7(const JobLanes<Ops>& job,
                                                         const Vec<Ops> (&digest)[8]) {
    using O = Ops;
    Vec<O> w[64];
    for (int k = 0; k < 8; ++k)
        w[k] = digest[k];
    Vec<O> s[8];
    for (int k = 0; k < 8; ++k)
        s[k] = O::splat(sha256_iv[k]);
    s[3] = O::add(O::splat(sha256_iv[3] + iv_round0_t1), w[0]);
    s[7] = O::add(O::splat(iv_round0_t1 + iv_round0_t2), w[0]);
    unroll<1, 8>([&](auto t) __attribute__((always_inline)) {
        sha_round<O, t>(s, O::add(w[t], job.round_k[t]));
    });
    unroll<8, 16>([&](auto t) __attribute__((always_inline)) { sha_round<O, t>(s, job.digest_kw[t]); });
    // The schedule treats the padding words like any other: special-casing
    // them would save about 1% of the work but unroll 16 more rounds.
    w[8] = O::splat(padding_word);
    for (int t = 9; t < 15; ++t)
        w[t] = O::splat(0);
    w[15] = O::splat(digest_bits);
    rolled_rounds<O, 16, 56>(job.round_k, s, w);
    unroll<56, 61>([&](auto t) __attribute__((always_inline)) {
        w[t] = expand<O>(w[t - 2], w[t - 7], w[t - 15], w[t - 16]);
        sha_round<O, t>(s, O::add(w[t], job.round_k[t]));
    });
    return O::add(s[slot(4, 61)], O::splat(sha256_iv[7]));
}

// Lanes whose hash word 7 (read little-endian) is <= the target's word 7.
// That holds for every hit whatever the target, so one path serves all of
// them and the reference settles each candidate. A candidate that is no
// hit needs word 7 equal to the target's: about one nonce in 2^32.
template <class Ops>
[[gnu::always_inline]] inline uint32_t candidate_lanes(const JobLanes<Ops>& job, uint32_t first_nonce) {
    Vec<Ops> digest[8];
    first_hash<Ops>(job, first_nonce, digest);
    return Ops::le_mask(Ops::byte_swap(second_hash_word7<Ops>(job, digest)), job.target7);
}

constexpr uint32_t low_lanes(uint64_t n) { return n >= 32 ? ~uint32_t(0) : (uint32_t(1) << n) - 1; }

template <class Ops>
ScanOutcome scan_lanes(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce, uint32_t count) {
    static_assert(Ops::lanes <= 32);
    assert(count >= 1 && uint64_t(first_nonce) + count <= uint64_t(1) << 32);
    JobLanes<Ops> lanes(job, target[7]);
    // From here on the compiler must read the broadcasts from memory: knowing
    // their values, GCC rebuilds many of them from immediates in every batch
    // (a mov and a broadcast each) rather than adding them from L1.
    asm("" : "+m"(lanes));
    for (uint64_t done = 0; done < count; done += Ops::lanes) {
        const uint32_t base = first_nonce + uint32_t(done);
        uint32_t candidates = candidate_lanes<Ops>(lanes, base) & low_lanes(count - done);
        for (; candidates != 0; candidates &= candidates - 1) {
            const int lane = __builtin_ctz(candidates);
            if (nonce_meets_target(job, target, base + uint32_t(lane)))
                return {true, base + uint32_t(lane), done + uint64_t(lane) + 1};
        }
    }
    return {false, 0, count};
}

// One vector or two in flight, as a vector engine's shapes.
template <class Ops, int vectors>
using VectorShape = std::conditional_t<vectors == 1, Ops, PairOps<Ops>>;

}  // namespace
