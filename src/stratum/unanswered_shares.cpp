/*
 * Keeps sent shares in a map ordered by request number until an answer takes them out or their
 * wait runs out, so walking it from the front goes from oldest to newest.
 */
#include "stratum/unanswered_shares.h"

#include <algorithm>
#include <cassert>
#include <utility>

void UnansweredShares::add(Request request, Share share, Clock::time_point sent_at) {
    // Both protocols number their submits afresh each time.
    const bool added = _sent.try_emplace(request, Sent{std::move(share), sent_at}).second;
    assert(added);
}

std::optional<Share> UnansweredShares::take(Request request) {
    // Extracting the node hands over the map entry itself, so the share can be moved out instead
    // of copied.
    auto node = _sent.extract(request);
    if (!node)
        return std::nullopt;
    return std::move(node.mapped().share);
}

std::vector<UnansweredShares::Answered> UnansweredShares::take_through(Request last) {
    std::vector<Answered> answered;
    // With requests 3, 5 and 8 waiting, last = 6 takes 3 and 5 and stops at 8; last itself need
    // not be waiting.
    while (!_sent.empty() && _sent.begin()->first <= last) {
        auto node = _sent.extract(_sent.begin());
        answered.push_back(Answered{node.key(), std::move(node.mapped().share)});
    }
    return answered;
}

std::vector<Share> UnansweredShares::take_expired(Clock::time_point now) {
    std::vector<Share> expired;
    for (auto it = _sent.begin(); it != _sent.end();) {
        // A share sent exactly 60 s ago has expired, so waking at the time next_expiry gives finds
        // it.
        if (now - it->second.sent_at < expiry) {
            ++it;
            continue;
        }
        expired.push_back(std::move(it->second.share));
        it = _sent.erase(it);
    }
    return expired;
}

UnansweredShares::Clock::time_point UnansweredShares::next_expiry() const {
    Clock::time_point soonest = Clock::time_point::max();
    for (const auto& [request, sent] : _sent)
        soonest = std::min(soonest, sent.sent_at + expiry);
    return soonest;
}

std::vector<Share> UnansweredShares::shares() const {
    std::vector<Share> shares;
    shares.reserve(_sent.size());
    for (const auto& [request, sent] : _sent)
        shares.push_back(sent.share);
    return shares;
}
