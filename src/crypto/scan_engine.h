#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/scan_job.h"

struct ScanOutcome {
    bool found;
    uint32_t nonce;   // the first nonce that meets the target, when found
    uint64_t tested;  // nonces up to and including that one; count when none
};

// One way of scanning nonces. scan() goes through first_nonce ..
// first_nonce + count - 1 in order and stops at the first whose double
// SHA-256, read as in fulltest, is <= target. Needs count >= 1 and
// first_nonce + count <= 2^32, and a CPU for which cpu_supported() is true.
struct ScanEngine {
    const char* name;
    bool (*cpu_supported)();
    ScanOutcome (*scan)(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce, uint32_t count);
};

// The engines built into this binary, fastest first; the portable "generic"
// engine is last.
const std::vector<const ScanEngine*>& all_scan_engines();

// nullptr when no engine has that name.
const ScanEngine* find_scan_engine(std::string_view name);

// Compares the engine with the reference SHA-256 on fixed and pseudo-random
// headers, targets and ranges. The CPU must support the engine.
bool scan_engine_self_check(const ScanEngine& engine);

// The engine to mine with: the one named by forced, or for an empty name the
// fastest one this CPU supports that passes its self-check. When that fails,
// error says why and the result must not be used; otherwise error is empty.
const ScanEngine& select_scan_engine(std::string_view forced, std::string& error);
