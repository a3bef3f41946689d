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

// One way of scanning nonces: an engine in one of its shapes. scan() goes
// through first_nonce .. first_nonce + count - 1 in order and stops at the
// first whose double SHA-256, read as in fulltest, is <= target. Needs
// count >= 1 and first_nonce + count <= 2^32, and a CPU for which
// cpu_supported() is true.
struct ScanEngine {
    const char* name;
    bool (*cpu_supported)();
    ScanOutcome (*scan)(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce, uint32_t count);
    // Nonces interleaved (SHA instruction engines) or vectors in flight.
    int shape = 1;
    // Engines built on a SHA unit: the SHA instructions one nonce takes, and
    // a loop of 12 * turns of them that never wait on each other.
    int sha_instructions_per_nonce = 0;
    uint32_t (*sha_unit_loop)(uint64_t turns) = nullptr;
};

// "shani ×2": the engine and its shape, as the console shows them.
std::string scan_engine_label(const ScanEngine& engine);

// Every engine and shape built into this binary, engines fastest first (on
// the CPUs they were first measured on); the portable "generic" engine is
// last.
const std::vector<const ScanEngine*>& all_scan_engines();

// The first shape of the engine with that name; nullptr when there is none.
const ScanEngine* find_scan_engine(std::string_view name);

// Compares the engine with the reference SHA-256 on fixed and pseudo-random
// headers, targets and ranges. The CPU must support the engine.
bool scan_engine_self_check(const ScanEngine& engine);

// What --engine may name: "" for every engine, "NAME" for every shape of
// one, "NAME:SHAPE" for one shape. Gives the ones this CPU supports, or
// none with the reason in error.
std::vector<const ScanEngine*> scan_engine_candidates(std::string_view forced, std::string& error);

// Whether text is a valid --engine value in this binary (whatever the CPU).
bool is_scan_engine_name(std::string_view text);
