// Portable engine: plain 32-bit arithmetic, two nonces at a time so the
// out-of-order core has two independent round chains to overlap.
#include "sha256_scan_engines.h"
#include "sha256_scan_kernel.h"

ScanOutcome scan_nonces_generic(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                                uint32_t count) {
    return scan_lanes<Interleaved<ScalarOps, 1>>(job, target, first_nonce, count);
}
