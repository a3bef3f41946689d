/*
 * Holds the table of nonce-scanning engines built into the binary, picks entries by name and
 * shape, and tests an engine against the reference SHA-256. Build macros decide which arrays
 * exist, and all_scan_engines gathers pointers to their entries into one list that every lookup
 * walks. The order of that list matters, because a lookup by bare name returns the first match. A
 * --engine text is split, matched against the list, and only then filtered by what the CPU
 * supports. The self-check runs the engine's own code, so it must come after that CPU test.
 */
#include "crypto/scan_engine.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "crypto/cpu_features.h"
#include "crypto/sha256_scan_engines.h"

namespace {

bool always_supported() { return true; }

// Shape stays 1 and the SHA unit fields stay empty, as the struct's defaults have it. The engines
// live at namespace scope because the list hands out their addresses.
const ScanEngine generic_engine{"generic", always_supported, scan_nonces_generic};

// x86-64: SHA-NI takes 61 sha256rnds2 a nonce (30 for rounds 4..63 of the
// header's second block, 31 for rounds 0..61 of the second hash).
// AArch64: 16 quads of sha256h and sha256h2 for the first hash, 15 and a
// lone sha256h2 for the second.
#ifdef PALVOREN_ENGINE_AVX512
bool has_avx512f() { return cpu_features().avx512f; }
// Shape 2 stands first, so find_scan_engine("avx512") returns that one. Reordering the rows
// changes the default shape.
const ScanEngine avx512_engines[] = {
    {"avx512", has_avx512f, scan_nonces_avx512<2>, 2},
    {"avx512", has_avx512f, scan_nonces_avx512<1>, 1},
};
#endif
#ifdef PALVOREN_ENGINE_SHANI
bool has_sha() { return cpu_features().sha; }
constexpr int shani_per_nonce = 61;
// Interleaving changes how the instructions overlap but not how many a nonce needs, so the shapes
// share one count and one loop.
const ScanEngine shani_engines[] = {
    {"shani", has_sha, scan_nonces_shani<1>, 1, shani_per_nonce, shani_unit_loop},
    {"shani", has_sha, scan_nonces_shani<2>, 2, shani_per_nonce, shani_unit_loop},
    {"shani", has_sha, scan_nonces_shani<3>, 3, shani_per_nonce, shani_unit_loop},
    {"shani", has_sha, scan_nonces_shani<4>, 4, shani_per_nonce, shani_unit_loop},
};
#endif
#ifdef PALVOREN_ENGINE_AVX2
bool has_avx2() { return cpu_features().avx2; }
const ScanEngine avx2_engines[] = {
    {"avx2", has_avx2, scan_nonces_avx2<1>, 1},
    {"avx2", has_avx2, scan_nonces_avx2<2>, 2},
};
#endif
#ifdef PALVOREN_ENGINE_ARMSHA2
bool has_arm_sha2() { return cpu_features().sha2; }
// 16 quads of two instructions make 32, 15 more quads make 30, and the lone sha256h2 brings the
// total to 63.
constexpr int armsha2_per_nonce = 63;
const ScanEngine armsha2_engines[] = {
    {"armsha2", has_arm_sha2, scan_nonces_armsha2<1>, 1, armsha2_per_nonce, armsha2_unit_loop},
    {"armsha2", has_arm_sha2, scan_nonces_armsha2<2>, 2, armsha2_per_nonce, armsha2_unit_loop},
    {"armsha2", has_arm_sha2, scan_nonces_armsha2<3>, 3, armsha2_per_nonce, armsha2_unit_loop},
    {"armsha2", has_arm_sha2, scan_nonces_armsha2<4>, 4, armsha2_per_nonce, armsha2_unit_loop},
};
#endif
#ifdef PALVOREN_ENGINE_NEON
bool has_asimd() { return cpu_features().asimd; }
const ScanEngine neon_engines[] = {
    {"neon", has_asimd, scan_nonces_neon<2>, 2},
    {"neon", has_asimd, scan_nonces_neon<1>, 1},
};
#endif

// The array's length is deduced from the reference. The list keeps addresses, so pass only arrays
// that live as long as the program.
template <size_t n>
void add_all(std::vector<const ScanEngine*>& list, const ScanEngine (&engines)[n]) {
    for (const ScanEngine& engine : engines)
        list.push_back(&engine);
}

// splitmix64: a fixed, well-mixed sequence for the self-check's headers.
struct CheckRandom {
    uint64_t state;
    // Each call moves the state on by a fixed step and returns the upper half of the mixed value.
    // An extra draw anywhere in the self-check changes every header after it.
    uint32_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return uint32_t((z ^ (z >> 31)) >> 32);
    }
};

// The plain one-by-one scan that defines the right answer. The tested count includes the hit: a
// hit at offset 21 gives 22.
ScanOutcome reference_scan(const ScanJob& job, const uint32_t target[8], uint32_t first_nonce,
                           uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (nonce_meets_target(job, target, first_nonce + i))
            return {true, first_nonce + i, uint64_t(i) + 1};
    return {false, 0, count};
}

// The nonce is compared only after a hit, since its value means nothing otherwise. The tested
// count must match in both cases.
bool agrees_with_reference(const ScanEngine& engine, const ScanJob& job, const uint32_t target[8],
                           uint32_t first_nonce, uint32_t count) {
    const ScanOutcome expected = reference_scan(job, target, first_nonce, count);
    const ScanOutcome got = engine.scan(job, target, first_nonce, count);
    return got.found == expected.found && got.tested == expected.tested &&
           (!got.found || got.nonce == expected.nonce);
}

bool less_than(const uint32_t a[8], const uint32_t b[8]) {
    // Word 7 is the most significant, so the comparison starts there and the first differing word
    // decides. Equal values give false.
    for (int i = 7; i >= 0; --i)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

// Target = the smallest hash among count nonces, so exactly that nonce hits.
// Returns its offset.
uint32_t smallest_hash(const ScanJob& job, uint32_t first_nonce, uint32_t count, uint32_t target[8]) {
    // Offset 0 sets the first target, so count must be at least 1. Because less_than is strict, a
    // tie keeps the earlier offset, which is also the one a scan in order reports.
    uint32_t offset = 0;
    scan_job_hash(job, first_nonce, target);
    for (uint32_t i = 1; i < count; ++i) {
        uint32_t hash[8];
        scan_job_hash(job, first_nonce + i, hash);
        if (less_than(hash, target)) {
            std::memcpy(target, hash, sizeof hash);
            offset = i;
        }
    }
    return offset;
}

// The genesis block, whose nonce meets difficulty 1 (target word 7 zero,
// so the engines' shortcut for hard targets decides).
bool check_genesis(const ScanEngine& engine) {
    static const uint8_t header[80] = {
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x3b, 0xa3, 0xed, 0xfd, 0x7a, 0x7b, 0x12, 0xb2, 0x7a, 0xc7, 0x2c, 0x3e,
        0x67, 0x76, 0x8f, 0x61, 0x7f, 0xc8, 0x1b, 0xc3, 0x88, 0x8a, 0x51, 0x32, 0x3a, 0x9f, 0xb8, 0xaa,
        0x4b, 0x1e, 0x5e, 0x4a, 0x29, 0xab, 0x5f, 0x49, 0xff, 0xff, 0x00, 0x1d, 0x1d, 0xac, 0x2b, 0x7c,
    };
    // The header's last four bytes, 1d ac 2b 7c, read as a little-endian number.
    const uint32_t nonce = 0x7c2bac1d;
    const uint32_t difficulty1[8] = {0, 0, 0, 0, 0, 0, 0xffff0000, 0};
    ScanJob job;
    prepare_scan_job(header, job);
    // Starting 21 before the nonce puts the hit at offset 21 of 37, and starting 30 before puts it
    // at the last offset of 31. The direct comparison with the known nonce comes first, so an
    // error shared by the engine and the reference can't pass as agreement.
    return engine.scan(job, difficulty1, nonce - 21, 37).nonce == nonce &&
           agrees_with_reference(engine, job, difficulty1, nonce - 21, 37) &&
           agrees_with_reference(engine, job, difficulty1, nonce - 30, 31);
}

// A pseudo-random header against targets that make the hit land at a known
// place: inside the range, at its last nonce, and just past its end (where
// it must not be reported). Also the all-pass and never-pass targets.
bool check_random_header(const ScanEngine& engine, CheckRandom& random, uint32_t first_nonce,
                         uint32_t count) {
    uint8_t header[80];
    for (uint8_t& byte : header)
        byte = uint8_t(random.next());
    ScanJob job;
    prepare_scan_job(header, job);

    uint32_t target[8];
    // If the smallest hash of 8 nonces is at offset 5, the scans below cover 8, 6 and 5 nonces:
    // the first two must report it after testing 6, and the third must find nothing in 5. With the
    // hit at offset 0 the third would be an empty range, which scan() does not accept, so it is
    // skipped.
    const uint32_t hit = smallest_hash(job, first_nonce, count, target);
    const uint32_t all_pass[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    const uint32_t none_pass[8] = {};
    return agrees_with_reference(engine, job, target, first_nonce, count) &&
           agrees_with_reference(engine, job, target, first_nonce, hit + 1) &&
           (hit == 0 || agrees_with_reference(engine, job, target, first_nonce, hit)) &&
           agrees_with_reference(engine, job, all_pass, first_nonce, count) &&
           agrees_with_reference(engine, job, none_pass, first_nonce, count);
}

std::string engine_names() {
    std::string names;
    // find_scan_engine returns the first shape of a name, so comparing pointers lists each name
    // once however many shapes it has.
    for (const ScanEngine* engine : all_scan_engines())
        if (find_scan_engine(engine->name) == engine)
            names += (names.empty() ? "" : ", ") + std::string(engine->name);
    return names;
}

std::string shapes_of(std::string_view name) {
    std::string shapes;
    for (const ScanEngine* engine : all_scan_engines())
        if (name == engine->name)
            shapes += (shapes.empty() ? "" : ", ") + std::to_string(engine->shape);
    return shapes;
}

struct EngineName {
    std::string_view name;
    std::optional<int> shape;  // none: every shape
    bool valid = true;         // false: the shape is no number
};

// "shani:2" gives the name shani and shape 2, while "shani" alone leaves the shape unset.
// "shani:", "shani:2x" and a number too big for int are marked invalid, because the digits must
// parse and be used up to the end. The name is a view into the caller's text and must not outlive
// it.
EngineName parse_engine_name(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return {text, std::nullopt};
    const std::string_view digits = text.substr(colon + 1);
    int shape = 0;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), shape);
    const bool valid = status == std::errc() && end == digits.data() + digits.size();
    return {text.substr(0, colon), shape, valid};
}

// An empty name matches every engine. A shape that parses but isn't built, such as 9, simply
// matches nothing, and the list's order is kept.
std::vector<const ScanEngine*> engines_named(const EngineName& wanted) {
    std::vector<const ScanEngine*> engines;
    for (const ScanEngine* engine : all_scan_engines())
        if (wanted.name.empty() || (wanted.name == engine->name && (!wanted.shape || *wanted.shape == engine->shape)))
            engines.push_back(engine);
    return engines;
}

}  // namespace

// For display only: parse_engine_name splits at a colon, so this label is not a --engine value.
std::string scan_engine_label(const ScanEngine& engine) {
    return std::string(engine.name) + " \u00d7" + std::to_string(engine.shape);
}

// Built on the first call and unchanged afterwards; C++ makes that initialisation safe across
// threads.
const std::vector<const ScanEngine*>& all_scan_engines() {
    static const std::vector<const ScanEngine*> engines = [] {
        std::vector<const ScanEngine*> list;
#ifdef PALVOREN_ENGINE_AVX512
        add_all(list, avx512_engines);
#endif
#ifdef PALVOREN_ENGINE_SHANI
        add_all(list, shani_engines);
#endif
#ifdef PALVOREN_ENGINE_AVX2
        add_all(list, avx2_engines);
#endif
#ifdef PALVOREN_ENGINE_ARMSHA2
        add_all(list, armsha2_engines);
#endif
#ifdef PALVOREN_ENGINE_NEON
        add_all(list, neon_engines);
#endif
        // Outside every #ifdef, so the list is never empty and always ends with an engine any CPU
        // can run.
        list.push_back(&generic_engine);
        return list;
    }();
    return engines;
}

const ScanEngine* find_scan_engine(std::string_view name) {
    for (const ScanEngine* engine : all_scan_engines())
        if (name == engine->name)
            return engine;
    return nullptr;
}

bool scan_engine_self_check(const ScanEngine& engine) {
    if (!check_genesis(engine))
        return false;
    // Range lengths around multiples of 4, 8 and 16 lanes, some ending at
    // the top of the nonce space.
    static const uint32_t lengths[] = {1, 3, 8, 15, 17, 31, 33, 47};
    // The generator starts afresh from a fixed seed in each call, so every engine meets the same
    // headers and a failure can be repeated.
    CheckRandom random{0x70616c766f72656e};
    for (uint32_t count : lengths) {
        // Clearing the top bit keeps the start below 2^31, so adding at most 47 can't run past the
        // nonce space.
        const uint32_t anywhere = random.next() & 0x7fffffff;
        // For a count of 47 this is 0xffffffd1, and the last nonce tested is 0xffffffff. The
        // subtraction is done in 64 bits because 2^32 doesn't fit in 32.
        const uint32_t at_top = uint32_t((uint64_t(1) << 32) - count);
        if (!check_random_header(engine, random, anywhere, count) ||
            !check_random_header(engine, random, at_top, count))
            return false;
    }
    return true;
}

// The empty name is turned down here, although engines_named takes it to mean every engine.
bool is_scan_engine_name(std::string_view text) {
    const EngineName wanted = parse_engine_name(text);
    return wanted.valid && !wanted.name.empty() && !engines_named(wanted).empty();
}

std::vector<const ScanEngine*> scan_engine_candidates(std::string_view forced, std::string& error) {
    error.clear();
    const EngineName wanted = parse_engine_name(forced);
    const std::string quoted = "scan engine '" + std::string(forced) + "'";
    const std::vector<const ScanEngine*> named = wanted.valid ? engines_named(wanted) : std::vector<const ScanEngine*>{};
    if (named.empty()) {
        // Nothing matched, so the name alone is looked up to tell the two mistakes apart.
        // "shani:9" and "shani:x" both get the list of shapes when shani is built in.
        if (find_scan_engine(wanted.name) == nullptr)
            error = "unknown " + quoted + " (available: " + engine_names() + ")";
        else
            error = "unknown shape in " + quoted + " (" + std::string(wanted.name) + " has " + shapes_of(wanted.name) + ")";
        return {};
    }
    std::vector<const ScanEngine*> supported;
    // The CPU is asked only about engines that matched, so a mistyped name is reported as unknown
    // rather than as unsupported.
    for (const ScanEngine* engine : named)
        if (engine->cpu_supported())
            supported.push_back(engine);
    if (supported.empty())
        error = quoted + " is not supported by this CPU";
    return supported;
}
