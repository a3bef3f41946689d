/*
 * Keeps the reasons for which hashing stands still and releases waiting threads once none is left.
 * The setters hand change() a small edit; it applies the edit to the shared state under the mutex,
 * refreshes the atomic flag and the statistics, and picks a console line by comparing the state
 * before and after. Waiters are woken and the line is printed only once the lock is released.
 */
#include "work/pause_control.h"

#include <ctime>
#include <tuple>

#include "base/text_format.h"
#include "work/miner_stats.h"

namespace {

std::string local_clock_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The five characters of HH:MM and the terminator fit in these 8 bytes.
    char text[8] = {};
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

// What the console line is about: a temperature pause whose figures move is
// the same pause.
auto reason_kinds(const PauseState& state) {
    return std::make_tuple(state.temperature.has_value(), state.battery, state.on_demand, state.until);
}

// A new end time does not count as an ended reason: moving an on-demand pause from 14:30 to 15:00
// prints "Paused: until 15:00", not "Still paused".
bool reason_ended(const PauseState& before, const PauseState& after) {
    return (before.temperature && !after.temperature) || (before.battery && !after.battery) ||
           (before.on_demand && !after.on_demand);
}

}  // namespace

std::vector<std::string> pause_reasons(const PauseState& state) {
    std::vector<std::string> reasons;
    if (state.temperature)
        reasons.push_back(format_celsius(state.temperature->celsius) + " ≥ " +
                          format_celsius(state.temperature->ceiling_c));
    if (state.battery)
        reasons.push_back("on battery");
    if (state.on_demand)
        reasons.push_back(state.until ? "until " + local_clock_time(*state.until) : "on demand");
    return reasons;
}

PauseControl::PauseControl(const Console& console, MinerStats* stats) : _console(console), _stats(stats) {}

template <typename Change>
void PauseControl::change(Change&& apply, const std::string& why) {
    std::string line;
    bool paused = false;
    {
        std::lock_guard lock(_mutex);
        const PauseState before = _state;
        apply(_state);
        paused = _state.paused();
        // Stored under the lock, so that two changes at once cannot leave the flag disagreeing
        // with _state.
        _paused.store(paused, std::memory_order_release);
        const std::vector<std::string> reasons = pause_reasons(_state);
        if (_stats)
            _stats->set_pause(reasons, {.temperature = _state.temperature.has_value(),
                                        .battery = _state.battery,
                                        .on_demand = _state.on_demand});
        // With temperature and battery both set, set_battery(false) gives "Still paused: 86 °C ≥
        // 85 °C (on mains power)"; a move from 86 to 87 °C alone gives no line.
        if (reason_kinds(before) != reason_kinds(_state)) {
            if (!paused)
                line = "Resumed: " + why;
            else if (before.paused() && reason_ended(before, _state))
                line = "Still paused: " + joined(reasons) + " (" + why + ")";
            else
                line = "Paused: " + joined(reasons);
        }
    }
    // Waiters test _state under the mutex, so a notification sent after unlocking is not lost.
    if (!paused)
        _resumed.notify_all();
    if (!line.empty())
        _console.event(line);
}

void PauseControl::set_temperature(std::optional<TemperaturePause> pause, const std::string& why_resumed) {
    change([&](PauseState& state) { state.temperature = pause; }, why_resumed);
}

void PauseControl::set_battery(bool on_battery) {
    change([&](PauseState& state) { state.battery = on_battery; }, "on mains power");
}

void PauseControl::pause_on_demand(std::optional<WallClock::time_point> until) {
    // The cause is empty because it cannot be printed: this edit leaves a reason set and ends
    // none.
    change(
        [&](PauseState& state) {
            state.on_demand = true;
            state.until = until;
        },
        "");
}

void PauseControl::resume_on_demand() {
    change(
        [](PauseState& state) {
            state.on_demand = false;
            state.until.reset();
        },
        "on demand");
}

void PauseControl::end_expired(WallClock::time_point now) {
    {
        // The lock must end with this block: change() takes the same mutex, which is not
        // recursive.
        std::lock_guard lock(_mutex);
        if (!_state.until || now < *_state.until)
            return;
    }
    change(
        [now](PauseState& state) {
            // A new pause may have come in between: only one whose time is up ends.
            if (state.until && now >= *state.until) {
                state.on_demand = false;
                state.until.reset();
            }
        },
        "the pause's time is over");
}

PauseState PauseControl::state() const {
    std::lock_guard lock(_mutex);
    return _state;
}

bool PauseControl::wait_while_paused(std::chrono::milliseconds limit) const {
    std::unique_lock lock(_mutex);
    // The condition is tested before the first wait and after each wakeup, so an unpaused caller
    // returns at once and a spurious wakeup does not end the wait.
    return _resumed.wait_for(lock, limit, [this] { return !_state.paused(); });
}
