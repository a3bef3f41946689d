/*
 * Keeps one template request at a time waiting at the node on a thread of its own, so the owner
 * never blocks on it. The owner names a template with watch(); the thread asks with that id,
 * stores the answer or failure in _news and signals _wake_fd, and the owner collects it with
 * take(). After a delivery the thread sleeps until another id is watched. The mutex guards the
 * state both sides share and is not held during the call itself.
 */
#include "node/template_long_poll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <utility>

namespace {

// A node holds a long poll for a minute or more when nothing changes.
constexpr int long_poll_read_timeout_seconds = 600;
// Faster than this with the same template is no long poll at all.
constexpr std::chrono::milliseconds at_once(1000);
constexpr std::chrono::seconds pause_after_failure_time(2);

// Empty when the id is absent or no string. As the id asked with is never empty, such a reply
// cannot look like an unchanged template and is delivered.
std::string longpoll_id_of(const nlohmann::json& result) {
    if (!result.is_object())
        return {};
    const auto id = result.find("longpollid");
    return id != result.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

TemplateLongPoll::TemplateLongPoll(const NodeEndpoint& endpoint, const NodeCredentials& credentials)
    : _rpc(endpoint, credentials, long_poll_read_timeout_seconds),
      _wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    assert(_wake_fd >= 0);
    _thread = std::thread([this] {
        run();
        mark_ended();
    });
}

TemplateLongPoll::~TemplateLongPoll() {
    // The thread must be joined before the descriptor is closed, since it may still write to it.
    stop();
    close(_wake_fd);
}

void TemplateLongPoll::stop() {
    {
        // Set under the mutex, so the thread cannot check the flag, miss the notification and then
        // sleep on.
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    // The callback waits up to the given time and returns true once run() has returned.
    _rpc.interrupt_until([this](std::chrono::milliseconds wait) { return ended_within(wait); });
    if (_thread.joinable())
        _thread.join();
}

void TemplateLongPoll::mark_ended() {
    {
        std::lock_guard lock(_mutex);
        _ended = true;
    }
    _changed.notify_all();
}

bool TemplateLongPoll::ended_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, wait, [this] { return _ended; });
}

void TemplateLongPoll::watch(const std::string& longpoll_id) {
    {
        std::lock_guard lock(_mutex);
        _watched_id = longpoll_id;
    }
    _changed.notify_all();
}

LongPollNews TemplateLongPoll::take() {
    uint64_t count = 0;
    // Resets the counter before the news is taken. In the reverse order, news arriving in between
    // would lose its wake-up; this way the worst case is a wake-up with nothing to take.
    [[maybe_unused]] const ssize_t got = read(_wake_fd, &count, sizeof count);
    std::lock_guard lock(_mutex);
    return std::exchange(_news, {});
}

bool TemplateLongPoll::unsupported() const {
    std::lock_guard lock(_mutex);
    return _unsupported;
}

void TemplateLongPoll::run() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        std::string asked;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [this] { return _stopping || !_watched_id.empty(); });
            if (_stopping)
                return;
            asked = _watched_id;
        }
        const Clock::time_point sent = Clock::now();
        RpcReply reply = _rpc.get_block_template(asked);
        if (!reply.ok()) {
            report_failure(std::move(reply));
            if (!pause_after_failure())
                return;
            continue;
        }
        // The same id back after 200 ms ends the thread for good; the same id after 60 s is an
        // ordinary delivery.
        if (longpoll_id_of(reply.result) == asked && Clock::now() - sent < at_once) {
            mark_unsupported();
            return;
        }
        deliver(asked, std::move(reply.result));
    }
}

// The watched id is cleared only if it is still the one asked with; one set during the call stays
// and is asked next.
void TemplateLongPoll::deliver(const std::string& asked, nlohmann::json result) {
    {
        std::lock_guard lock(_mutex);
        _news.result = std::move(result);
        _news.answered_at = std::chrono::steady_clock::now();
        // The node answers again: an earlier failure is no longer news.
        _news.failure.reset();
        // The session names the next template to watch once it has this one.
        if (_watched_id == asked)
            _watched_id.clear();
    }
    wake();
}

// The session decides what to show: this thread never writes to the console.
void TemplateLongPoll::report_failure(RpcReply failure) {
    {
        std::lock_guard lock(_mutex);
        // A call cut by stop() is no trouble of the node's.
        if (_stopping)
            return;
        // The watched id is left alone, so run() asks with it again after the pause.
        _news.failure = std::move(failure);
    }
    wake();
}

void TemplateLongPoll::mark_unsupported() {
    {
        std::lock_guard lock(_mutex);
        _unsupported = true;
    }
    wake();
}

void TemplateLongPoll::wake() {
    // Writes add up in the counter, so several wake-ups before one take() merge into one.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(_wake_fd, &one, sizeof one);
}

bool TemplateLongPoll::pause_after_failure() {
    std::unique_lock lock(_mutex);
    // The predicate ignores a new watched id, so watch() does not shorten the pause; only stopping
    // does, and then the result is false.
    return !_changed.wait_for(lock, pause_after_failure_time, [this] { return _stopping; });
}
