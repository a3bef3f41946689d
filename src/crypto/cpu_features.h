#pragma once

// Instruction-set extensions the nonce-scanning engines can use. A flag is
// set only when the CPU has the extension and, for AVX state, the operating
// system saves the registers across context switches.
struct CpuFeatures {
    bool sha = false;       // SHA-NI together with the SSSE3/SSE4.1 it leans on
    bool avx2 = false;
    bool avx512f = false;
};

// Detected on first use; later calls return the same result.
const CpuFeatures& cpu_features();
