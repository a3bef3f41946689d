/*
 * Works out which instruction-set extensions may be used and reads a text that tells one CPU model
 * from another. One version of detect() is built in, chosen by architecture and platform: it asks
 * cpuid, reads the auxiliary vector or reports nothing. detect_cpu_features() clears the flags its
 * argument names, and cpu_features() keeps that result for the environment variable's value.
 * cpu_model_name() stands apart and reads /proc/cpuinfo anew on each call.
 */
#include "crypto/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

#if defined(__x86_64__) || defined(__i386__)

struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// All zero when the CPU does not have the leaf.
CpuidRegisters cpuid(uint32_t leaf) {
    CpuidRegisters r;
    if (!__get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx))
        return CpuidRegisters{};
    return r;
}

bool bit(uint32_t word, int index) { return (word >> index) & 1; }

// XCR0 says which register files the OS saves; xgetbv needs OSXSAVE.
uint64_t os_saved_state(const CpuidRegisters& leaf1) {
    // Without OSXSAVE, xgetbv raises an invalid-opcode fault. The zero returned here keeps both
    // AVX flags off.
    if (!bit(leaf1.ecx, 27))
        return 0;
    uint32_t low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t(high) << 32 | low;
}

CpuFeatures detect() {
    const CpuidRegisters leaf1 = cpuid(1);
    const CpuidRegisters leaf7 = cpuid(7);
    const uint64_t xcr0 = os_saved_state(leaf1);
    const bool ymm_saved = (xcr0 & 0x6) == 0x6;     // XMM and upper YMM
    const bool zmm_saved = (xcr0 & 0xe6) == 0xe6;   // plus opmask and all of ZMM

    CpuFeatures f;
    // SHA works on XMM registers alone, so unlike the AVX flags it is not tied to XCR0.
    f.sha = bit(leaf7.ebx, 29) && bit(leaf1.ecx, 9) && bit(leaf1.ecx, 19);
    f.avx2 = ymm_saved && bit(leaf1.ecx, 28) && bit(leaf7.ebx, 5);
    f.avx512f = zmm_saved && bit(leaf7.ebx, 16);
    return f;
}

#elif defined(__aarch64__) && defined(__linux__)

// The kernel reports the CPU's extensions in the auxiliary vector; reading
// the ID registers directly would trap on kernels that do not emulate it.
CpuFeatures detect() {
    const unsigned long hwcap = getauxval(AT_HWCAP);
    CpuFeatures f;
    f.asimd = (hwcap & HWCAP_ASIMD) != 0;
    f.sha2 = (hwcap & HWCAP_SHA2) != 0;
    return f;
}

#else

CpuFeatures detect() { return CpuFeatures{}; }

#endif

// Compares whole items with no trimming: the second item of "avx512f,sha" matches "sha", while
// "sha2" or " sha" does not.
bool listed(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name)
            return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

}  // namespace

CpuFeatures detect_cpu_features(const char* hide) {
    CpuFeatures f = detect();
    const std::string_view hidden = hide != nullptr ? hide : "";
    struct Named {
        const char* name;
        bool CpuFeatures::*flag;
    };
    static constexpr Named flags[] = {
        {"sha", &CpuFeatures::sha},     {"avx2", &CpuFeatures::avx2}, {"avx512f", &CpuFeatures::avx512f},
        {"asimd", &CpuFeatures::asimd}, {"sha2", &CpuFeatures::sha2},
    };
    for (const Named& named : flags)
        if (listed(hidden, named.name))
            f.*named.flag = false;
    return f;
}

const CpuFeatures& cpu_features() {
    // Initialised once, even when several threads call; later changes to the variable have no
    // effect.
    static const CpuFeatures features = detect_cpu_features(std::getenv("PALVOREN_HIDE_CPU_FEATURES"));
    return features;
}

std::string cpu_model_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string model;
    // The blank line after the first processor's block ends the loop, so further cores do not
    // repeat the values.
    for (std::string line; std::getline(cpuinfo, line) && !line.empty();) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name != "model name" && name != "CPU implementer" && name != "CPU variant" && name != "CPU part" &&
            name != "CPU revision")
            continue;
        if (!model.empty())
            model.push_back(' ');
        // Skips the colon and the space after it. The min keeps append from throwing when the line
        // ends at the colon.
        model.append(line, std::min(colon + 2, line.size()));
    }
    return model;
}
