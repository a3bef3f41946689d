#pragma once

#include <cstdint>

#include "crypto/scan_engine.h"
#include "crypto/scan_job.h"

// The scan functions of the engine files, one instance per shape: nonces
// interleaved for the SHA instruction engines, vectors in flight for the
// vector ones. Each one but the portable engine may only be called on a CPU
// with the instruction sets its file is compiled for (x86-64: avx512, avx2,
// shani; AArch64: neon, armsha2); each file instantiates its own shapes.
ScanOutcome scan_nonces_generic(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                                uint32_t count);
template <int streams>
ScanOutcome scan_nonces_shani(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                              uint32_t count);
template <int vectors>
ScanOutcome scan_nonces_avx2(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                             uint32_t count);
template <int vectors>
ScanOutcome scan_nonces_avx512(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                               uint32_t count);
template <int vectors>
ScanOutcome scan_nonces_neon(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                             uint32_t count);
template <int streams>
ScanOutcome scan_nonces_armsha2(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                                uint32_t count);

// Loops of SHA instructions with no dependency between them, 12 per turn,
// for measuring what the unit can issue; the result depends on all of them.
uint32_t shani_unit_loop(uint64_t turns);
uint32_t armsha2_unit_loop(uint64_t turns);
