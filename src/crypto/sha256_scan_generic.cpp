// Portable engine: the shared scan on plain 32-bit words, one nonce at a
// time. Interleaving two nonces measured slower with both GCC and Clang:
// the pair no longer fits in the general-purpose registers.
#include "crypto/sha256_scan_engines.h"
#include "crypto/sha256_scan_kernel.h"

ScanOutcome scan_nonces_generic(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                                uint32_t count) {
    return scan_lanes<ScalarOps>(job, target, first_nonce, count);
}
