#pragma once

#include <cstdint>

// Everything about a block header that does not depend on the nonce, worked
// out once per job so the engines spend their time on the nonce-dependent
// rounds only. The header's second 64-byte block is W0..W15 = merkle root
// tail, ntime, nbits, nonce (byte-swapped), padding and the 640-bit length.
struct alignas(64) ScanJob {
    uint8_t header[80];      // nonce bytes zeroed; candidates are confirmed on it
    uint32_t midstate[8];    // state after compressing header bytes 0..63
    uint32_t tail[3];        // W0..W2 of the second block
    uint32_t state3[8];      // second block's a..h after rounds 0..2
    uint32_t round3_e;       // round 3 turns these into e and a by adding W3
    uint32_t round3_a;
    uint32_t w16, w17;       // schedule words that never involve W3
    uint32_t w18_part;       // W18 - sigma0(W3)
    uint32_t w19_part;       // W19 - W3
    uint32_t w31_part;       // sigma0(W16) + W15, the constant terms of W31
};

// The nonce field of the header is ignored.
void prepare_scan_job(const uint8_t header[80], ScanJob& job);

// Reference double SHA-256 of the job's header with this nonce, as the eight
// little-endian words fulltest compares.
void scan_job_hash(const ScanJob& job, uint32_t nonce, uint32_t hash[8]);

// Exact test through the reference SHA-256: double hash of the job's header
// with this nonce, read as in fulltest, is <= target.
bool nonce_meets_target(const ScanJob& job, const uint32_t target[8], uint32_t nonce);
