#pragma once

#include <string>

// Instruction-set extensions the nonce-scanning engines can use. A flag is
// set only when the CPU has the extension and, for AVX state, the operating
// system saves the registers across context switches. Only the flags of the
// architecture the binary is built for can be set.
//
// The environment variable PALVOREN_HIDE_CPU_FEATURES, a comma-separated
// list of the flag names below (e.g. "sha2" or "avx512f,sha"), clears those
// flags as if the CPU lacked them: the tests use it to show that the
// dispatch falls back to the next engine, and it lets a user rule an
// extension out on a CPU where it misbehaves. Unknown names are ignored.
struct CpuFeatures {
    // x86-64
    bool sha = false;       // SHA-NI together with the SSSE3/SSE4.1 it leans on
    bool avx2 = false;
    bool avx512f = false;
    // AArch64 (Linux HWCAP_ASIMD and HWCAP_SHA2)
    bool asimd = false;     // Advanced SIMD (NEON): part of every AArch64 CPU Linux runs on
    bool sha2 = false;      // the SHA-256 instructions sha256h, sha256h2, sha256su0, sha256su1
};

// Detected on first use; later calls return the same result.
const CpuFeatures& cpu_features();

// What the CPU has, less the flags named in hide (the variable's syntax
// above); cpu_features() is this with the environment variable's value.
CpuFeatures detect_cpu_features(const char* hide);

// The processor's model as the kernel names it in /proc/cpuinfo (x86-64:
// "model name"; AArch64: implementer, variant, part and revision), for
// telling one CPU from another; empty when it cannot be read.
std::string cpu_model_name();
