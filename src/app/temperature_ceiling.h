#pragma once

#include <chrono>
#include <optional>

// When a temperature ceiling pauses the hashing: at or over the ceiling at
// once, and for good only once the CPU has stayed a margin under it for a
// while, so that a CPU hovering at the ceiling does not start and stop
// every second.
class TemperatureCeiling {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double resume_margin_c = 5;
    static constexpr std::chrono::seconds resume_after{10};

    explicit TemperatureCeiling(double ceiling_c) : _ceiling_c(ceiling_c) {}

    // Fed every reading (none: this one could not be taken, which changes
    // nothing but restarts the cool-down); returns whether to pause.
    bool update(std::optional<double> celsius, Clock::time_point now);

    bool paused() const { return _paused; }
    double ceiling_c() const { return _ceiling_c; }

private:
    const double _ceiling_c;
    bool _paused = false;
    std::optional<Clock::time_point> _cool_since;
};
