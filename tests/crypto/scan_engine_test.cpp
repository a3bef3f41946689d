/*
 * Checks the nonce-scanning engines against a plain reference: header_hash and fulltest define a
 * hit, brute_force turns that into the outcome an engine must report, and the fixture compares the
 * two on engines the CPU supports. A second group feeds deliberately wrong engines to the
 * self-check, which must refuse them. The rest covers choosing an engine: lookup by name and
 * shape, the timed trial among candidates, and CPU features that are missing or hidden. Random
 * input comes from fixed seeds, so a failure repeats from run to run.
 */
#include "crypto/scan_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cpu_features.h"
#include "crypto/engine_trial.h"
#include "crypto/scan_job.h"
#include "crypto/sha256.h"
#include "crypto/share_target.h"
#include "support/test_hex.h"

namespace {

using Header = std::array<uint8_t, 80>;
using Words = std::array<uint32_t, 8>;

constexpr uint64_t nonce_space = uint64_t(1) << 32;

// Block hash straight from the reference SHA-256, read as fulltest reads it.
Words header_hash(Header header, uint32_t nonce) {
    // The nonce goes into bytes 76 to 79 low byte first: 0x01020304 becomes 04 03 02 01. The
    // header is passed by value, so the caller's copy keeps its own nonce bytes.
    for (int i = 0; i < 4; ++i)
        header[76 + i] = uint8_t(nonce >> (8 * i));
    uint8_t digest[32];
    sha256_double(header.data(), header.size(), digest);
    // Digest bytes 0 to 3 make word 0, low byte first, so byte 31 becomes the top byte of word 7,
    // the most significant word.
    Words words;
    for (int i = 0; i < 8; ++i)
        words[i] = uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 |
                   uint32_t(digest[4 * i + 2]) << 16 | uint32_t(digest[4 * i + 3]) << 24;
    return words;
}

// What every engine must report, by brute force over the range.
ScanOutcome brute_force(const Header& header, const Words& target, uint32_t first_nonce, uint32_t count) {
    // The first hit ends the scan and counts as tested itself: a hit on the sixth nonce gives
    // tested 6. A miss reports nonce 0 and the full count.
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t nonce = first_nonce + uint32_t(i);
        if (fulltest(header_hash(header, nonce).data(), target.data()))
            return {true, nonce, i + 1};
    }
    return {false, 0, count};
}

// Subtracts 1 from a 256-bit number whose lowest word is word 0. The test sees the value before
// the decrement: a word that was zero wraps to 0xffffffff and the borrow moves on, any other word
// ends the loop. Words {0, 0, 5, ...} become {0xffffffff, 0xffffffff, 4, ...}; an all-zero number
// wraps to all ones.
Words one_below(Words x) {
    for (uint32_t& word : x)
        if (word-- != 0)
            break;
    return x;
}

Words target_for_difficulty(double difficulty) {
    Words target;
    diff_to_target(target.data(), difficulty);
    return target;
}

const Words all_pass = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
const Words none_pass = {};

// The smallest hash of the range, so exactly one nonce meets it.
Words smallest_hash(const Header& header, uint32_t first_nonce, uint32_t count) {
    Words smallest = all_pass;
    for (uint64_t i = 0; i < count; ++i) {
        const Words hash = header_hash(header, first_nonce + uint32_t(i));
        // The reverse iterators start at word 7, so the comparison runs from the most significant
        // word down, as a numeric one must.
        if (std::lexicographical_compare(hash.rbegin(), hash.rend(), smallest.rbegin(), smallest.rend()))
            smallest = hash;
    }
    return smallest;
}

struct RealBlock {
    std::string name;
    Header header;
    uint32_t nonce;
};

std::vector<RealBlock> real_blocks() {
    std::ifstream file(PALVOREN_DATA_DIR "/blocks.json");
    const nlohmann::json vectors = nlohmann::json::parse(file);
    std::vector<RealBlock> blocks;
    for (const nlohmann::json& v : vectors) {
        const std::vector<uint8_t> bytes = bytes_from_hex(v["expected"]["header_hex"].get<std::string>());
        RealBlock block{v["name"].get<std::string>(), {}, 0};
        std::memcpy(block.header.data(), bytes.data(), block.header.size());
        // Copied in the machine's byte order, so on a little-endian host the number agrees with
        // the low-byte-first layout header_hash writes.
        std::memcpy(&block.nonce, bytes.data() + 76, 4);
        blocks.push_back(block);
    }
    return blocks;
}

class ScanEngineTest : public testing::TestWithParam<const ScanEngine*> {
protected:
    // A skip in SetUp keeps the test body from running, so instructions the CPU lacks are not
    // executed; an illegal instruction would end the whole test process.
    void SetUp() override {
        if (!engine().cpu_supported())
            GTEST_SKIP() << "the " << engine().name << " engine needs instructions this CPU lacks";
    }

    const ScanEngine& engine() const { return *GetParam(); }

    ScanOutcome scan(const Header& header, const Words& target, uint32_t first_nonce, uint32_t count) const {
        ScanJob job;
        prepare_scan_job(header.data(), job);
        return engine().scan(job, target.data(), first_nonce, count);
    }

    void expect_matches_brute_force(const Header& header, const Words& target, uint32_t first_nonce,
                                    uint32_t count) const {
        SCOPED_TRACE("first_nonce " + std::to_string(first_nonce) + ", count " + std::to_string(count) +
                     ", target word 7 " + std::to_string(target[7]) + ", header " +
                     hex_from_bytes(header.data(), header.size()));
        const ScanOutcome expected = brute_force(header, target, first_nonce, count);
        const ScanOutcome got = scan(header, target, first_nonce, count);
        // The nonce is compared only on a hit, since after a miss there is none to name; found and
        // tested must agree either way.
        EXPECT_EQ(got.found, expected.found);
        EXPECT_EQ(got.tested, expected.tested);
        if (expected.found) {
            EXPECT_EQ(got.nonce, expected.nonce);
        }
    }
};

// Every engine in every shape.
INSTANTIATE_TEST_SUITE_P(EveryEngine, ScanEngineTest, testing::ValuesIn(all_scan_engines()),
                         [](const testing::TestParamInfo<const ScanEngine*>& info) {
                             // Shapes of one engine share its name and test names must be unique,
                             // so the shape is appended, as in generic_1.
                             return std::string(info.param->name) + "_" + std::to_string(info.param->shape);
                         });

TEST_P(ScanEngineTest, PassesItsSelfCheck) { EXPECT_TRUE(scan_engine_self_check(engine())); }

// Random headers (nonce field included: the engines must ignore it), random
// ranges of every length up to a few batches, and targets that make hits
// happen: easy difficulties below 1, a hash of the range itself (the <=
// boundary), one below it (a candidate that must be rejected), pass-all and
// pass-none.
TEST_P(ScanEngineTest, MatchesReferenceOnRandomHeaders) {
    std::mt19937_64 random(0x5ca1ab1e);
    // HasFailure ends the loop after the first bad round, so one fault doesn't print thousands of
    // reports. The 3000 rounds give each of the eight target kinds 375 turns.
    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        Header header;
        for (uint8_t& byte : header)
            byte = uint8_t(random());
        const uint32_t count = 1 + uint32_t(random() % 160);
        // The + 1 lets a range end exactly on the last nonce. With count 160 the highest start is
        // 4294967136, and adding 159 gives 4294967295; a larger start would wrap.
        const uint32_t first_nonce = uint32_t(random() % (nonce_space - count + 1));
        const uint32_t inside = first_nonce + uint32_t(random() % count);

        Words target;
        // A lower difficulty puts a larger number in word 7 and makes hits more frequent: 1/65536
        // gives 0xffff there, a hit about once in 65536 nonces, while 2^-24 gives one in 256,
        // 2^-28 one in 16 and 2^-31 one in 2. Over at most 160 nonces that goes from nearly no
        // hits to early ones.
        switch (round % 8) {
            case 0: target = target_for_difficulty(1.0 / 65536); break;
            case 1: target = target_for_difficulty(std::ldexp(1.0, -24)); break;
            case 2: target = target_for_difficulty(std::ldexp(1.0, -28)); break;
            case 3: target = target_for_difficulty(std::ldexp(1.0, -31)); break;
            case 4: target = header_hash(header, inside); break;
            case 5: target = one_below(header_hash(header, inside)); break;
            case 6: target = all_pass; break;
            default: target = none_pass; break;
        }
        expect_matches_brute_force(header, target, first_nonce, count);
    }
}

// Real blocks meet targets whose word 7 is zero, the case the engines cut
// short; the hit is placed at several lanes, and last in some ranges.
TEST_P(ScanEngineTest, FindsRealBlockNonces) {
    for (const RealBlock& block : real_blocks()) {
        SCOPED_TRACE(block.name);
        const Words block_hash = header_hash(block.header, block.nonce);
        // With the block's own hash as target the hit is an exact match; one below it, the same
        // nonce must be refused although the two may differ only in word 0.
        const Words targets[] = {target_for_difficulty(1.0), block_hash, one_below(block_hash)};
        for (const Words& target : targets) {
            // The hit comes after this many nonces, so 15, 16 and 17 place it on both sides of a
            // multiple of 16. The first range ends on the hit, the second goes on for 39 more
            // nonces. The block's nonce has to be at least 31, or the start wraps.
            for (uint32_t before : {0u, 1u, 5u, 15u, 16u, 17u, 31u}) {
                expect_matches_brute_force(block.header, target, block.nonce - before, before + 1);
                expect_matches_brute_force(block.header, target, block.nonce - before, before + 40);
            }
        }
        // Checked against plain numbers rather than brute_force: 21 nonces come before the hit, so
        // tested is 22, and 15 of the 37 are left over.
        const ScanOutcome hit = scan(block.header, target_for_difficulty(1.0), block.nonce - 21, 37);
        EXPECT_TRUE(hit.found);
        EXPECT_EQ(hit.nonce, block.nonce);
        EXPECT_EQ(hit.tested, 22u);
    }
}

// Ranges that end at the last nonce must neither wrap to nonce 0 nor stop
// short.
TEST_P(ScanEngineTest, HandlesRangesEndingAtTopOfNonceSpace) {
    std::mt19937_64 random(0x70b);
    for (uint32_t count : {1u, 2u, 15u, 16u, 17u, 33u, 100u}) {
        Header header;
        for (uint8_t& byte : header)
            byte = uint8_t(random());
        // Puts the last nonce of the range at 0xffffffff: count 16 starts at 0xfffffff0, count 1
        // at 0xffffffff itself.
        const uint32_t first_nonce = uint32_t(nonce_space - count);
        for (const Words& target : {none_pass, all_pass, smallest_hash(header, first_nonce, count)})
            expect_matches_brute_force(header, target, first_nonce, count);
        expect_matches_brute_force(header, header_hash(header, 0xffffffff), first_nonce, count);
    }
}

const ScanEngine& generic_engine() {
    const ScanEngine* engine = find_scan_engine("generic");
    assert(engine != nullptr);
    return *engine;
}

// found and tested stay right and only the nonce is off by one, so a check that looked at found
// alone would let it through.
ScanOutcome reports_next_nonce(const ScanJob& job, const uint32_t target[8], uint32_t first, uint32_t count) {
    ScanOutcome outcome = generic_engine().scan(job, target, first, count);
    outcome.nonce += outcome.found ? 1 : 0;
    return outcome;
}

// Scans one nonce fewer than asked and then claims it as tested. For five nonces with the only hit
// on the fifth it reports a miss with tested 5; earlier hits come out right.
ScanOutcome misses_last_nonce(const ScanJob& job, const uint32_t target[8], uint32_t first, uint32_t count) {
    // A single nonce is answered directly, since count - 1 would ask the generic engine for an
    // empty range.
    if (count == 1)
        return {false, 0, 1};
    ScanOutcome outcome = generic_engine().scan(job, target, first, count - 1);
    outcome.tested += outcome.found ? 0 : 1;
    return outcome;
}

ScanOutcome treats_equal_as_miss(const ScanJob& job, const uint32_t target[8], uint32_t first,
                                 uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t hash[8];
        scan_job_hash(job, first + i, hash);
        // Drops a hit whose hash equals the target in all eight words. Only a target taken from a
        // hash in the range brings this out.
        if (fulltest(hash, target) && std::memcmp(hash, target, sizeof hash) != 0)
            return {true, first + i, uint64_t(i) + 1};
    }
    return {false, 0, count};
}

bool always() { return true; }

TEST(ScanEngineSelfCheck, RejectsEnginesWithSubtleFaults) {
    const ScanEngine faulty[] = {
        {"reports_next_nonce", always, reports_next_nonce},
        {"misses_last_nonce", always, misses_last_nonce},
        {"treats_equal_as_miss", always, treats_equal_as_miss},
    };
    for (const ScanEngine& engine : faulty)
        EXPECT_FALSE(scan_engine_self_check(engine)) << engine.name;
}

TEST(ScanEngineSelection, EnginesAreFoundByNameAndGenericIsLast) {
    const std::vector<const ScanEngine*>& engines = all_scan_engines();
    ASSERT_FALSE(engines.empty());
    EXPECT_STREQ(engines.back()->name, "generic");
    EXPECT_TRUE(engines.back()->cpu_supported());
    for (const ScanEngine* engine : engines) {
        const ScanEngine* first = find_scan_engine(engine->name);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->name, engine->name);
        // Shapes share a name, so the lookup may return another entry than this one, but not one
        // later in the list. Subtracting pointers gives positions only while the engines lie in
        // one array in that order.
        EXPECT_LE(first - engines.front(), engine - engines.front());
    }
    EXPECT_EQ(find_scan_engine("sha1024"), nullptr);
    EXPECT_EQ(find_scan_engine(""), nullptr);
}

// Every engine and shape can be named on its own, and each name gives
// exactly it, or says that this CPU lacks it.
TEST(ScanEngineSelection, ForcedNameAndShapeGiveThatShapeOrSayWhyNot) {
    for (const ScanEngine* engine : all_scan_engines()) {
        const std::string forced = std::string(engine->name) + ":" + std::to_string(engine->shape);
        SCOPED_TRACE(forced);
        // The name is valid whether or not the CPU can run the engine; support is judged
        // separately and decides if the candidate list is empty.
        EXPECT_TRUE(is_scan_engine_name(forced));
        EXPECT_EQ(scan_engine_label(*engine), std::string(engine->name) + " \u00d7" + std::to_string(engine->shape));
        std::string error;
        const std::vector<const ScanEngine*> candidates = scan_engine_candidates(forced, error);
        if (engine->cpu_supported()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(candidates, std::vector<const ScanEngine*>{engine});
        } else {
            EXPECT_TRUE(candidates.empty());
            EXPECT_EQ(error, "scan engine '" + forced + "' is not supported by this CPU");
        }
    }
}

// A name alone allows every shape of that engine, none of another's; no
// name allows every engine the CPU has.
TEST(ScanEngineSelection, ForcedNameAllowsEveryShapeOfThatEngine) {
    std::string error;
    const std::vector<const ScanEngine*> everything = scan_engine_candidates("", error);
    EXPECT_EQ(error, "");
    for (const ScanEngine* engine : all_scan_engines()) {
        const bool listed = std::find(everything.begin(), everything.end(), engine) != everything.end();
        EXPECT_EQ(listed, engine->cpu_supported()) << scan_engine_label(*engine);
        if (!engine->cpu_supported())
            continue;
        const std::vector<const ScanEngine*> shapes = scan_engine_candidates(engine->name, error);
        EXPECT_NE(std::find(shapes.begin(), shapes.end(), engine), shapes.end());
        for (const ScanEngine* shape : shapes)
            EXPECT_STREQ(shape->name, engine->name);
    }
}

TEST(ScanEngineSelection, BadNamesAndShapesAreErrors) {
    // error holds only the start of the message, so the engine list after "available: " need not
    // be spelled out. An unknown name is reported before its shape is looked at. The generic rows
    // try a shape that is too high, zero, empty, followed by more text and negative, so the whole
    // text after the first colon has to be a valid shape.
    const struct {
        const char* forced;
        const char* error;
    } cases[] = {
        {"sha1024", "unknown scan engine 'sha1024' (available: "},
        {"sha1024:2", "unknown scan engine 'sha1024:2' (available: "},
        {"generic:2", "unknown shape in scan engine 'generic:2' (generic has 1)"},
        {"generic:0", "unknown shape in scan engine 'generic:0' (generic has 1)"},
        {"generic:", "unknown shape in scan engine 'generic:' (generic has 1)"},
        {"generic:1:1", "unknown shape in scan engine 'generic:1:1' (generic has 1)"},
        {"generic:-1", "unknown shape in scan engine 'generic:-1' (generic has 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced);
        EXPECT_FALSE(is_scan_engine_name(c.forced));
        std::string error;
        EXPECT_TRUE(scan_engine_candidates(c.forced, error).empty());
        EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
        // Selection has to pass on the same message and give no engine, so a mistyped name isn't
        // quietly replaced by the automatic choice.
        const EngineSelection selection = select_scan_engine(c.forced, std::chrono::milliseconds(10));
        EXPECT_EQ(selection.engine, nullptr);
        EXPECT_EQ(selection.error, error);
    }
}

// Gives up at once and claims every nonce tested: faster than any real
// engine, and wrong whenever a nonce in the range meets the target.
ScanOutcome skips_everything(const ScanJob&, const uint32_t*, uint32_t, uint32_t count) {
    return {false, 0, count};
}

// The trial times only what passed the self-check: a broken shape, however
// fast, is never timed, let alone chosen.
TEST(ScanEngineSelection, BrokenShapeIsNeverChosen) {
    const ScanEngine broken{"generic", always, skips_everything, 2};
    const ScanEngine& generic = *find_scan_engine("generic");
    // The broken engine stands before and after the generic one, so its place in the list cannot
    // decide the result. Both are named generic, which is why the choice is compared by address.
    const EngineSelection selection = select_fastest({&broken, &generic, &broken}, std::chrono::milliseconds(20));
    EXPECT_EQ(selection.error, "");
    EXPECT_EQ(selection.engine, &generic);

    const EngineSelection only_broken = select_fastest({&broken}, std::chrono::milliseconds(20));
    EXPECT_EQ(only_broken.engine, nullptr);
    EXPECT_EQ(only_broken.error, "no scan engine passed its self-check");
}

// The fastest is the one with the best rate among all timed; a single
// candidate is taken untimed.
TEST(ScanEngineSelection, TrialTimesEveryCandidateAndTakesTheBest) {
    std::string error;
    const std::vector<const ScanEngine*> candidates = scan_engine_candidates("", error);
    const EngineSelection selection = select_scan_engine("", std::chrono::milliseconds(60));
    ASSERT_NE(selection.engine, nullptr) << selection.error;
    if (candidates.size() == 1) {
        EXPECT_TRUE(selection.trial.rates.empty());
        return;
    }
    ASSERT_EQ(selection.trial.rates.size(), candidates.size());
    double best = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(selection.trial.rates[i].engine, candidates[i]);
        EXPECT_GT(selection.trial.rates[i].nonces_per_second, 0) << scan_engine_label(*candidates[i]);
        best = std::max(best, selection.trial.rates[i].nonces_per_second);
    }
    const auto chosen = std::find_if(selection.trial.rates.begin(), selection.trial.rates.end(),
                                     [&](const ShapeRate& rate) { return rate.engine == selection.engine; });
    ASSERT_NE(chosen, selection.trial.rates.end());
    // Exact equality works here because best was copied from one of these rates with no arithmetic
    // in between.
    EXPECT_EQ(chosen->nonces_per_second, best);

    const EngineSelection forced = select_scan_engine("generic:1", std::chrono::milliseconds(60));
    EXPECT_EQ(forced.engine, find_scan_engine("generic"));
    EXPECT_TRUE(forced.trial.rates.empty());
}

// Engines on a SHA unit have a limit above zero; the others none.
TEST(ScanEngineSelection, ShaUnitLimitOnlyForShaEngines) {
    for (const ScanEngine* engine : all_scan_engines()) {
        if (!engine->cpu_supported())
            continue;
        SCOPED_TRACE(scan_engine_label(*engine));
        // The loop and the instruction count belong together: an engine that sets one without the
        // other fails here.
        EXPECT_EQ(engine->sha_unit_loop != nullptr, engine->sha_instructions_per_nonce > 0);
        if (engine->sha_unit_loop != nullptr)
            EXPECT_GT(sha_unit_limit(*engine), 0);
        else
            EXPECT_EQ(sha_unit_limit(*engine), 0);
    }
}

// Looks for name as a whole item of a comma-separated list, so sha is not found in "sha2,avx2". At
// the last item find returns npos, which min cuts to the list's length; start then becomes length
// + 1 and ends the loop.
bool listed(std::string_view list, std::string_view name) {
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(',', start), list.size());
        if (list.substr(start, end - start) == name)
            return true;
        start = end + 1;
    }
    return false;
}

// CTest runs this with PALVOREN_HIDE_CPU_FEATURES set, as on a CPU without
// those extensions, and names the engines that then must be refused.
TEST(ScanEngineSelection, NeverTakesAnEngineWhoseExtensionsAreMissing) {
    const char* missing = std::getenv("PALVOREN_MISSING_ENGINES");
    if (missing == nullptr)
        GTEST_SKIP() << "run by CTest with PALVOREN_HIDE_CPU_FEATURES and PALVOREN_MISSING_ENGINES";
    const EngineSelection selection = select_scan_engine("", std::chrono::milliseconds(100));
    ASSERT_NE(selection.engine, nullptr) << selection.error;
    EXPECT_FALSE(listed(missing, selection.engine->name)) << selection.engine->name;
    for (const ScanEngine* engine : all_scan_engines()) {
        if (!listed(missing, engine->name))
            continue;
        std::string error;
        EXPECT_TRUE(scan_engine_candidates(engine->name, error).empty()) << engine->name;
        // The engine must be refused as unsupported, not as unknown, so its name still has to be
        // recognised.
        EXPECT_NE(error.find("not supported"), std::string::npos) << engine->name << ": " << error;
    }
}

TEST(CpuFeatures, HiddenExtensionsAreClearedAndTheOthersKept) {
    // nullptr hides nothing and gives this machine's own features. The expected values are derived
    // from them, so the cases hold on CPUs with different extensions, and hiding one the CPU lacks
    // changes nothing.
    const CpuFeatures all = detect_cpu_features(nullptr);
    struct Case {
        const char* hide;
        CpuFeatures expected;
    };
    CpuFeatures without_sha2_avx2 = all;
    without_sha2_avx2.sha2 = without_sha2_avx2.avx2 = false;
    CpuFeatures without_sha = all;
    without_sha.sha = false;
    const Case cases[] = {
        {"", all},
        {"sha2,avx2", without_sha2_avx2},
        {"sha", without_sha},                  // not sha2 or sha-anything
        {"sha256,,avx,neon", all},             // unknown names and empty items
        {"asimd,sha2,sha,avx2,avx512f", CpuFeatures{}},
    };
    for (const Case& c : cases) {
        const CpuFeatures got = detect_cpu_features(c.hide);
        SCOPED_TRACE(c.hide);
        EXPECT_EQ(got.sha, c.expected.sha);
        EXPECT_EQ(got.avx2, c.expected.avx2);
        EXPECT_EQ(got.avx512f, c.expected.avx512f);
        EXPECT_EQ(got.asimd, c.expected.asimd);
        EXPECT_EQ(got.sha2, c.expected.sha2);
    }
}

#if defined(__aarch64__)
// Every AArch64 CPU Linux runs on has Advanced SIMD, so the NEON engine is
// always there to fall back on.
TEST(CpuFeatures, AArch64HasAdvancedSimd) { EXPECT_TRUE(detect_cpu_features(nullptr).asimd); }
#endif

}  // namespace
