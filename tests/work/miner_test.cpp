#include "work/miner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/example_job.h"

#include "base/hex.h"
#include "crypto/engine_trial.h"
#include "crypto/scan_engine.h"
#include "crypto/sha256.h"
#include "crypto/share_target.h"

namespace {


// Easy enough for a share every million hashes or so.
constexpr double easy = 1.0 / 4096;
constexpr double impossible = 1e12;

std::array<uint8_t, 32> bytes32_of(const std::string& hex) {
    std::array<uint8_t, 32> bytes;
    const std::vector<uint8_t> decoded = bytes_from_hex(hex);
    std::copy(decoded.begin(), decoded.end(), bytes.begin());
    return bytes;
}

MiningWork job(const std::string& id, bool clean, uint64_t xnonce2_size = 4, uint32_t nbits = 0x1d00ffff) {
    JobFields fields = example_job_fields(id, clean, "0c0d", xnonce2_size);
    fields.prev_block[31] = 0x4d;
    std::get<CoinbaseParts>(fields.merkle).merkle_branch = {bytes32_of(std::string(64, 'c'))};
    fields.nbits = nbits;
    return quiet_job(std::move(fields));
}

// The version bits a share says it rolled, as a pool would read them.
uint32_t rolled_bits(const Share& share) { return share.version & share.version_mask; }

uint64_t counter_of(const std::vector<uint8_t>& xnonce2) {
    uint64_t value = 0;
    for (uint8_t byte : xnonce2)
        value = value << 8 | byte;
    return value;
}

const ScanEngine& fastest_engine() {
    const EngineSelection selection = select_scan_engine("", std::chrono::milliseconds(100));
    EXPECT_EQ(selection.error, "");
    return *selection.engine;
}

// The double hash of the header the share describes meets the share's own
// difficulty; the header is rebuilt from the share's fields alone.
bool share_is_valid(MiningWork work, const Share& share, uint32_t mask) {
    work.set_xnonce2(counter_of(share.extranonce2));
    EXPECT_EQ(work.xnonce2(), share.extranonce2);
    EXPECT_EQ(share.ntime, 0x5ba350dfu);
    // Only the granted bits may differ from the job's version.
    EXPECT_EQ(share.version & ~mask, work.version() & ~mask);
    BitcoinBlockHeader header = work.header(share.version, work.merkle_root());
    header.set_nonce(share.nonce);
    uint8_t digest[32];
    sha256_double(header.header_bytes(), 80, digest);
    uint32_t hash[8], target[8];
    digest_to_words(digest, hash);
    diff_to_target(target, share.difficulty);
    return fulltest(hash, target);
}

// The hash of the header a share without rolled version bits describes, as a node shows it.
std::string share_hash(MiningWork work, const Share& share) {
    work.set_xnonce2(counter_of(share.extranonce2));
    BitcoinBlockHeader header = work.header(work.version(), work.merkle_root());
    header.set_nonce(share.nonce);
    uint8_t digest[32];
    sha256_double(header.header_bytes(), 80, digest);
    return encode_display_hex(digest, 32);
}

// A stand-in for the pool side: a CurrentWork the test publishes into and a
// ShareOutbox it reads, with the miner on its own thread.
class MinerTest : public testing::Test {
protected:
    void start(unsigned threads = 1) { start_with(MinerSettings{&fastest_engine(), threads, {}}); }

    void start_with(const MinerSettings& settings) {
        _miner.emplace(current, outbox, settings);
        if (_placement)
            _placement(_miner->ledger());
        testing::internal::CaptureStdout();
        _thread = std::thread([this] { _miner->run(); });
    }

    void TearDown() override {
        current.stop();
        finish();
    }

    void finish() {
        if (_thread.joinable()) {
            _thread.join();
            output = testing::internal::GetCapturedStdout();
        }
    }

    // Every share so far, once at least count satisfy the predicate (or after
    // a long while, so that a fault fails instead of hanging).
    template <typename Predicate>
    const std::vector<Share>& shares_until(size_t count, Predicate matches) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (size_t(std::count_if(shares.begin(), shares.end(), matches)) < count &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (Share& share : outbox.take())
                shares.push_back(std::move(share));
        }
        EXPECT_GE(size_t(std::count_if(shares.begin(), shares.end(), matches)), count);
        return shares;
    }

    static auto of_job(const std::string& id) {
        return [id](const Share& share) { return share.job_id == id; };
    }

    CurrentWork current;
    ShareOutbox outbox;
    std::vector<Share> shares;
    std::string output;
    std::function<void(WorkLedger&)> _placement;

private:
    std::optional<Miner> _miner;
    std::thread _thread;
};

// Counted for the statistics, silent on a quiet console, and ended by a stop
// request alone while the work is still there.
TEST_F(MinerTest, QuietMinerCountsItsWorkAndStopsOnRequest) {
    std::ostringstream out;
    std::ostringstream err;
    const Console console(out, err, true, false);
    MinerStats stats("generic", 1);
    StopRequest stop;
    MinerSettings settings{&fastest_engine(), 1, {}};
    settings.stats = &stats;
    settings.console = &console;
    settings.stop = &stop;
    current.set_difficulty(easy);
    current.publish_job(job("a", true), 1);
    start_with(settings);
    shares_until(3, of_job("a"));

    stop.request();
    finish();
    EXPECT_FALSE(current.chunk_state().stopped);
    for (Share& share : outbox.take())
        shares.push_back(std::move(share));
    const MinerStatsSnapshot figures = stats.snapshot();
    EXPECT_EQ(figures.shares_found, shares.size());
    EXPECT_GE(figures.best_share_difficulty, easy);
    EXPECT_GT(figures.hashes, 0u);
    EXPECT_EQ(out.str() + err.str(), "");
}

// Paused before its first job, the miner hashes nothing and finds nothing
// while the jobs keep coming, and mines the newest once resumed; a stop
// ends a paused miner within its wait's deadline.
TEST_F(MinerTest, APausedMinerHashesNothingUntilResumed) {
    std::ostringstream lines;
    const Console console(lines, lines, true, false);
    MinerStats stats("generic", 2);
    PauseControl pause(console, &stats);
    StopRequest stop;
    MinerSettings settings{&fastest_engine(), 2, {}};
    settings.stats = &stats;
    settings.stop = &stop;
    settings.pause = &pause;
    pause.set_battery(true);
    current.set_difficulty(easy);
    current.publish_job(job("a", true), 1);
    const MiningWork next = job("b", false);
    start_with(settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    current.publish_job(next, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stats.snapshot().hashes, 0u);
    EXPECT_TRUE(outbox.take().empty());

    pause.set_battery(false);
    shares_until(2, of_job("b"));
    EXPECT_TRUE(std::none_of(shares.begin(), shares.end(), of_job("a")));
    const MinerStatsSnapshot mined = stats.snapshot();
    ASSERT_EQ(mined.thread_hashrates.size(), 2u);
    EXPECT_GT(mined.thread_hashrates[0] + mined.thread_hashrates[1], 0);

    pause.set_battery(true);
    const auto stopping = std::chrono::steady_clock::now();
    stop.request();
    finish();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
}

// At a difficulty where every hash is a share, the miner checks and queues
// them at the share limit's pace and only counts the rest.
TEST_F(MinerTest, SharesOverThePaceAreCountedNotQueued) {
    MinerStats stats("generic", 1);
    StopRequest stop;
    MinerSettings settings{&fastest_engine(), 1, {}};
    settings.stats = &stats;
    settings.stop = &stop;
    current.set_difficulty(1.0 / 4294967296.0);
    current.publish_job(job("a", true), 1);
    const auto began = std::chrono::steady_clock::now();
    start_with(settings);
    while (stats.snapshot().shares_dropped < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request();
    finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (Share& share : outbox.take())
        shares.push_back(std::move(share));
    const MinerStatsSnapshot figures = stats.snapshot();
    EXPECT_LE(double(shares.size()), ShareRateLimit::burst + ShareRateLimit::shares_per_second * seconds + 1);
    EXPECT_EQ(figures.shares_found, shares.size());
    EXPECT_GE(figures.shares_dropped, 1000u);
}

// A share that would also make a block says so with its hash; the others do not.
TEST_F(MinerTest, SharesMeetingTheNetworkTargetCarryTheirHash) {
    // Target 2^244 is easier than the shares' difficulty: each share is a block.
    const MiningWork blocks = job("blocks", true, 4, 0x1f100000);
    const MiningWork shares_only = job("shares", true);
    current.set_difficulty(easy);
    current.publish_job(blocks, 1);
    start();
    shares_until(2, of_job("blocks"));
    current.publish_job(shares_only, 1);
    for (const Share& share : shares_until(2, of_job("shares"))) {
        const std::string expected = share.job_id == "blocks" ? share_hash(blocks, share) : "";
        EXPECT_EQ(share.block_hash, expected) << share.job_id;
    }
}

TEST_F(MinerTest, CleanJobTakesOverAndOlderSharesAreNotSent) {
    const MiningWork a = job("a", true);
    const MiningWork b = job("b", true);
    current.set_difficulty(easy);
    current.publish_job(a, 1);
    start();
    shares_until(2, of_job("a"));
    current.publish_job(b, 1);
    shares_until(3, of_job("b"));

    const auto first_b = std::find_if(shares.begin(), shares.end(), of_job("b"));
    EXPECT_TRUE(std::none_of(first_b, shares.end(), of_job("a")));
    for (const Share& share : shares) {
        EXPECT_TRUE(share_is_valid(share.job_id == "a" ? a : b, share, 0)) << share.job_id << " " << share.nonce;
        EXPECT_EQ(share.connection, 1u);
        EXPECT_EQ(share.difficulty, easy);
        EXPECT_EQ(share.version_mask, 0u);
    }
}

// Newest wins whatever clean_jobs says, and several jobs landing while one is
// being taken leave the miner on the last of them.
TEST_F(MinerTest, NewestJobIsMinedEvenWhenNotClean) {
    const MiningWork jobs[] = {job("a", false), job("b", false), job("c", false), job("d", false)};
    current.set_difficulty(easy);
    current.publish_job(jobs[0], 1);
    start();
    shares_until(1, of_job("a"));
    for (int i = 1; i < 4; ++i)
        current.publish_job(jobs[i], 2);
    shares_until(3, of_job("d"));

    const auto first_d = std::find_if(shares.begin(), shares.end(), of_job("d"));
    // At most the chunk running when the jobs landed can still give a share
    // of an older job; then only the newest is mined.
    EXPECT_TRUE(std::all_of(first_d, shares.end(), of_job("d")));
    for (const Share& share : shares)
        EXPECT_TRUE(share_is_valid(jobs[share.job_id[0] - 'a'], share, 0)) << share.job_id;
}

// A difficulty set while a job is mined applies from the next chunk, on the
// same job, and every later share is found at it.
TEST_F(MinerTest, DifficultyChangeIsNeverLost) {
    const MiningWork a = job("a", true);
    current.set_difficulty(impossible);
    current.publish_job(a, 1);
    start();
    current.set_difficulty(easy * 4);
    current.set_difficulty(easy);
    shares_until(3, of_job("a"));
    current.set_difficulty(easy * 2);
    shares_until(2, [](const Share& s) { return s.difficulty == easy * 2; });

    const auto first_harder = std::find_if(shares.begin(), shares.end(),
                                           [](const Share& s) { return s.difficulty == easy * 2; });
    EXPECT_TRUE(std::all_of(shares.begin(), first_harder, [](const Share& s) { return s.difficulty == easy; }));
    EXPECT_TRUE(std::all_of(first_harder, shares.end(), [](const Share& s) { return s.difficulty == easy * 2; }));
    for (const Share& share : shares)
        EXPECT_TRUE(share_is_valid(a, share, 0));
}

// The pool drops the connection and sends the same job again with the same
// extranonce1: the miner goes on where it stopped, so no share repeats.
TEST_F(MinerTest, JobSentAgainOnANewConnectionGoesOnWithUnusedNonces) {
    const MiningWork jobs[2][2] = {{job("x0", true, 0), job("x0", true, 0)},
                                   {job("x4", true, 4), job("x4", true, 4)}};
    current.set_difficulty(easy);
    start();
    for (const auto& [a, a_again] : jobs) {
        const size_t xnonce2_size = a.xnonce2().size();
        SCOPED_TRACE(xnonce2_size);
        shares.clear();
        current.publish_job(a, 1);
        shares_until(3, of_job(a.get_job_id()));
        const size_t before = shares.size();
        current.clear_job();
        current.publish_job(a_again, 2);
        shares_until(before + 3, of_job(a.get_job_id()));

        std::set<std::tuple<std::vector<uint8_t>, uint32_t>> seen;
        uint32_t last_nonce_before = 0;
        for (size_t i = 0; i < shares.size(); ++i) {
            if (shares[i].job_id != a.get_job_id())
                continue;
            EXPECT_TRUE(seen.insert({shares[i].extranonce2, shares[i].nonce}).second) << shares[i].nonce;
            EXPECT_TRUE(share_is_valid(a, shares[i], 0));
            const uint32_t nonce = shares[i].nonce;
            if (i < before) {
                last_nonce_before = std::max(last_nonce_before, nonce);
            } else if (shares[i].connection == 2) {
                EXPECT_GT(nonce, last_nonce_before);
            }
        }
    }
}

// Near the end of a header's nonces with rolling granted: the next header
// takes the next version bits inside the mask, same extranonce2.
TEST_F(MinerTest, SpentNonceRangeRollsTheVersionBitsFirst) {
    const uint32_t mask = 0x1fffe000;
    const MiningWork a = job("a", true);
    const uint64_t near_end = WorkLedger::nonces_per_header - (uint64_t(1) << 22);
    _placement = [&](WorkLedger& ledger) {
        ASSERT_TRUE(ledger.next_header(a, mask));
        ledger.record_progress(a, near_end);
    };
    current.set_difficulty(easy);
    current.set_version_mask(mask);
    current.publish_job(a, 1);
    start();
    shares_until(3, [](const Share& s) { return rolled_bits(s) == 0x2000; });

    for (const Share& share : shares) {
        ASSERT_EQ(share.version_mask, mask);
        EXPECT_TRUE(rolled_bits(share) == 0 || rolled_bits(share) == 0x2000) << rolled_bits(share);
        EXPECT_EQ(share.extranonce2, std::vector<uint8_t>(4, 0));
        if (rolled_bits(share) == 0) {
            EXPECT_GE(share.nonce, near_end);
        }
        EXPECT_TRUE(share_is_valid(a, share, mask));
    }
}

// A narrower mask from the pool holds from the next chunk, not from the
// next header (minutes of nonces on a CPU away).
TEST_F(MinerTest, NarrowedVersionMaskAppliesWithoutWaitingForTheHeaderToBeSpent) {
    const uint32_t wide = 0x1fffe000;
    const uint32_t narrow = 0x1fffc000;
    const MiningWork a = job("a", true);
    // The header in hand rolls bit 13, which the narrower mask takes away.
    _placement = [&](WorkLedger& ledger) {
        ASSERT_TRUE(ledger.next_header(a, wide));
        ledger.record_progress(a, WorkLedger::nonces_per_header);
        ASSERT_EQ(ledger.next_header(a, wide)->version & wide, 0x2000u);
    };
    current.set_difficulty(easy);
    current.set_version_mask(wide);
    current.publish_job(a, 1);
    start();
    shares_until(1, [](const Share& s) { return rolled_bits(s) == 0x2000; });
    current.set_version_mask(narrow);
    const size_t before = shares.size();
    const auto within_narrow = [&](const Share& s) {
        return s.version_mask != 0 && (rolled_bits(s) & ~narrow) == 0;
    };
    shares_until(3, within_narrow);
    // Only what was already being scanned when the mask changed may follow
    // with the old bit: a chunk or two.
    size_t old_bit_after = 0;
    for (size_t i = before; i < shares.size(); ++i)
        old_bit_after += within_narrow(shares[i]) ? 0 : 1;
    EXPECT_LE(old_bit_after, 4u);
    for (size_t i = before; i < shares.size(); ++i) {
        if (within_narrow(shares[i])) {
            EXPECT_TRUE(share_is_valid(a, shares[i], narrow));
        }
    }
}

TEST_F(MinerTest, SharesOfBothHashingThreadsAreValidAndDistinct) {
    const MiningWork a = job("a", true);
    current.set_difficulty(easy);
    current.publish_job(a, 1);
    start(2);
    shares_until(6, of_job("a"));
    std::set<uint32_t> nonces;
    for (const Share& share : shares) {
        EXPECT_TRUE(nonces.insert(share.nonce).second);
        EXPECT_TRUE(share_is_valid(a, share, 0));
    }
}

}  // namespace
