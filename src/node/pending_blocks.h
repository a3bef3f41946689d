#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/merkle_tree.h"

// A block the miner found, with everything needed to submit it again.
struct FoundBlock {
    Hash256 hash{};
    Hash256 parent{};
    std::string hash_text;  // as the node shows it
    uint32_t height = 0;
    std::string hex;        // submitblock's argument
    std::string job_id;
    double network_difficulty = 0;
};

// What the node's best block says of a block still waiting for its verdict.
enum class TipVerdict {
    waiting,   // the tip is still the block's parent: worth sending
    taken,     // the tip is the block itself: an unanswered attempt got through
    stale,     // the tip moved past the parent: the block can no longer win
};
TipVerdict judge_by_tip(const FoundBlock& block, const Hash256& tip);

// The found blocks the node has not given a verdict on yet. An attempt that
// gets no answer (the node down, the connection cut, a timeout) is repeated
// after 1 s, then 2 s, 4 s, ... up to 30 s, until the node answers or its tip
// moves on. Times are given, so the back-off is decided without waiting.
class PendingBlocks {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds first_delay{1};
    static constexpr std::chrono::seconds longest_delay{30};

    // The first attempt is due at once.
    void add(FoundBlock block, Clock::time_point now);
    // The oldest block whose attempt is due, if any, passing over those skip()
    // holds back.
    const FoundBlock* due(Clock::time_point now,
                          const std::function<bool(const FoundBlock&)>& skip = nullptr) const;
    const FoundBlock* find_block(const Hash256& hash) const;
    // An attempt on the block got no answer: the wait until the next.
    std::chrono::seconds no_answer(const Hash256& hash, Clock::time_point now);
    // Attempts made on the block so far that got no answer.
    unsigned failed_attempts(const Hash256& hash) const;
    // The node gave its verdict.
    void remove(const Hash256& hash);
    // Takes out every block the tip decides, with the decision.
    std::vector<std::pair<FoundBlock, TipVerdict>> settle_by_tip(const Hash256& tip);
    // The node is back after a trouble: nothing waits out its back-off.
    void make_all_due(Clock::time_point now);
    // Takes out every block, for the last words at exit.
    std::vector<FoundBlock> take_all();

    std::optional<Clock::time_point> next_attempt() const;
    // True when a waiting block builds on this block: a template on it
    // would only compete with the miner's own block.
    bool builds_on(const Hash256& parent) const;
    bool empty() const { return _blocks.empty(); }
    size_t size() const { return _blocks.size(); }

private:
    struct Entry {
        FoundBlock block;
        Clock::time_point next_attempt;
        unsigned failed_attempts = 0;
    };
    Entry* find(const Hash256& hash);
    const Entry* find(const Hash256& hash) const;

    std::vector<Entry> _blocks;
};
