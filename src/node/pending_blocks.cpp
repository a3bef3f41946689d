/*
 * Keeps found blocks in the order they were added, each with the time of its next attempt and its
 * count of unanswered ones. A block enters due at once, is picked by due(), and after each
 * unanswered attempt is pushed back by no_answer(). It leaves through a verdict, a tip that is no
 * longer its parent, or take_all(). Pointers handed out by due() and find_block() point into the
 * vector, so adding or removing a block can invalidate them.
 */
#include "node/pending_blocks.h"

#include <algorithm>
#include <cassert>

TipVerdict judge_by_tip(const FoundBlock& block, const Hash256& tip) {
    if (tip == block.parent)
        return TipVerdict::waiting;
    return tip == block.hash ? TipVerdict::taken : TipVerdict::stale;
}

void PendingBlocks::add(FoundBlock block, Clock::time_point now) {
    assert(!find(block.hash));
    _blocks.push_back({std::move(block), now, 0});
}

const FoundBlock* PendingBlocks::due(Clock::time_point now,
                                     const std::function<bool(const FoundBlock&)>& skip) const {
    for (const Entry& entry : _blocks)
        if (entry.next_attempt <= now && !(skip && skip(entry.block)))
            return &entry.block;
    return nullptr;
}

const FoundBlock* PendingBlocks::find_block(const Hash256& hash) const {
    const Entry* entry = find(hash);
    return entry ? &entry->block : nullptr;
}

std::chrono::seconds PendingBlocks::no_answer(const Hash256& hash, Clock::time_point now) {
    Entry* entry = find(hash);
    assert(entry);
    // The cap bounds the shift however long the node stays silent: with 0 earlier failures the
    // wait is 1 s, with 4 it is 16 s, and from 5 on 32 s is cut to 30 s.
    const unsigned doublings = std::min(entry->failed_attempts, 5u);
    const std::chrono::seconds delay = std::min(first_delay * (1 << doublings), longest_delay);
    ++entry->failed_attempts;
    entry->next_attempt = now + delay;
    return delay;
}

unsigned PendingBlocks::failed_attempts(const Hash256& hash) const {
    const Entry* entry = find(hash);
    return entry ? entry->failed_attempts : 0;
}

void PendingBlocks::remove(const Hash256& hash) {
    std::erase_if(_blocks, [&hash](const Entry& entry) { return entry.block.hash == hash; });
}

std::vector<std::pair<FoundBlock, TipVerdict>> PendingBlocks::settle_by_tip(const Hash256& tip) {
    std::vector<std::pair<FoundBlock, TipVerdict>> settled;
    std::erase_if(_blocks, [&](Entry& entry) {
        const TipVerdict verdict = judge_by_tip(entry.block, tip);
        if (verdict == TipVerdict::waiting)
            return false;
        settled.emplace_back(std::move(entry.block), verdict);
        return true;
    });
    return settled;
}

void PendingBlocks::make_all_due(Clock::time_point now) {
    // Only brings attempts forward: one already overdue keeps its earlier time. The failure counts
    // stay, so a block that fails again resumes its back-off where it was.
    for (Entry& entry : _blocks)
        entry.next_attempt = std::min(entry.next_attempt, now);
}

std::vector<FoundBlock> PendingBlocks::take_all() {
    std::vector<FoundBlock> blocks;
    for (Entry& entry : _blocks)
        blocks.push_back(std::move(entry.block));
    _blocks.clear();
    return blocks;
}

std::optional<PendingBlocks::Clock::time_point> PendingBlocks::next_attempt() const {
    std::optional<Clock::time_point> next;
    for (const Entry& entry : _blocks)
        if (!next || entry.next_attempt < *next)
            next = entry.next_attempt;
    return next;
}

bool PendingBlocks::builds_on(const Hash256& parent) const {
    return std::any_of(_blocks.begin(), _blocks.end(), [&parent](const Entry& entry) {
        return entry.block.parent == parent;
    });
}

PendingBlocks::Entry* PendingBlocks::find(const Hash256& hash) {
    for (Entry& entry : _blocks)
        if (entry.block.hash == hash)
            return &entry;
    return nullptr;
}

const PendingBlocks::Entry* PendingBlocks::find(const Hash256& hash) const {
    // Casting const away is sound because the other overload only searches and changes nothing.
    return const_cast<PendingBlocks*>(this)->find(hash);
}
