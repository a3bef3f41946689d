/*
 * Keeps a pool's job ids in two bounded lists. add moves the live ids to the replaced list when a
 * new block arrives, then records the new id; the queries search the lists linearly.
 */
#include "stratum/job_history.h"

#include <algorithm>

void JobHistory::add(const std::string& job_id, bool new_block, Clock::time_point now) {
    if (new_block)
        retire_live(job_id, now);
    // Runs after retire_live, so a reused id does not end up both live and replaced.
    if (_reused == ReusedId::new_job)
        std::erase_if(_replaced, [&](const auto& replaced) { return replaced.first == job_id; });
    _live.push_back(job_id);
    if (_live.size() > max_jobs)
        _live.pop_front();
}

// Under ReusedId::new_job the new block's own id, if live already, is not
// retired: it is the new job.
void JobHistory::retire_live(const std::string& new_job_id, Clock::time_point now) {
    for (std::string& old : _live)
        if (_reused == ReusedId::stays_replaced || old != new_job_id)
            _replaced.emplace_back(std::move(old), now);
    _live.clear();
    while (_replaced.size() > max_jobs)
        _replaced.pop_front();
}

bool JobHistory::live(const std::string& job_id) const {
    return std::find(_live.begin(), _live.end(), job_id) != _live.end();
}

std::optional<JobHistory::Clock::time_point> JobHistory::replaced_at(const std::string& job_id) const {
    // If an id was replaced twice, the older entry is found first and its time is returned.
    for (const auto& [id, when] : _replaced)
        if (id == job_id)
            return when;
    return std::nullopt;
}

bool JobHistory::replaced_recently(const std::string& job_id, Clock::time_point now) const {
    const std::optional<Clock::time_point> replaced = replaced_at(job_id);
    // The limit is inclusive: exactly 10 s still counts as recent.
    return replaced && now - *replaced <= stale_window;
}
