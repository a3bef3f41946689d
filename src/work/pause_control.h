#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"

class MinerStats;

// The CPU at or over the ceiling, with both figures for the reason's text.
struct TemperaturePause {
    double celsius = 0;
    double ceiling_c = 0;
};

// Why the hashing stands still; any reason pauses it.
struct PauseState {
    std::optional<TemperaturePause> temperature;
    bool battery = false;
    bool on_demand = false;
    // An on-demand pause that ends by itself at this wall-clock time.
    std::optional<std::chrono::system_clock::time_point> until;

    bool paused() const { return temperature || battery || on_demand; }
};

// Each reason in a few words: "86 °C ≥ 85 °C", "on battery", "until 14:30"
// (local time), "on demand".
std::vector<std::string> pause_reasons(const PauseState& state);

// The one pause state the hashing threads obey. The watchers of the host
// and the signals change its reasons from their own threads; every change
// of the reasons is one console line (the figures of a temperature pause
// may change without one), and the statistics learn the new state.
class PauseControl {
public:
    using WallClock = std::chrono::system_clock;

    explicit PauseControl(const Console& console, MinerStats* stats = nullptr);

    // Unset: no temperature pause; why_resumed ends the resume line.
    void set_temperature(std::optional<TemperaturePause> pause, const std::string& why_resumed = "the CPU has cooled");
    void set_battery(bool on_battery);
    // Unset until: until a resume.
    void pause_on_demand(std::optional<WallClock::time_point> until = std::nullopt);
    void resume_on_demand();
    // Ends an on-demand pause whose time has come.
    void end_expired(WallClock::time_point now = WallClock::now());

    PauseState state() const;
    // Cheap enough for every chunk of hashing.
    bool paused() const { return _paused.load(std::memory_order_acquire); }
    // Hashing thread: returns once not paused, or when the limit is up
    // (true: not paused), so that a stop or a new job is seen in time.
    bool wait_while_paused(std::chrono::milliseconds limit) const;

private:
    // Applies a change to the reasons; why is the resume line's cause.
    template <typename Change>
    void change(Change&& apply, const std::string& why);

    const Console& _console;
    MinerStats* const _stats;
    mutable std::mutex _mutex;
    mutable std::condition_variable _resumed;
    PauseState _state;
    std::atomic<bool> _paused{false};
};
