#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/temperature_ceiling.h"
#include "base/console.h"
#include "base/timer_thread.h"
#include "host/cpu_temperature.h"
#include "host/package_energy.h"
#include "work/miner_stats.h"
#include "work/pause_control.h"

struct HostWatchSettings {
    std::filesystem::path sysfs_root = "/sys";
    std::optional<double> max_temp_c;
    bool pause_on_battery = false;
    // The power's cost was asked for: unreadable counters are a warning.
    bool power_price_given = false;
};

// Watches the host for the pause and the figures: the CPU's temperature
// against the ceiling, the power supply, the packages' energy, and the end
// of a pause with a duration. Each poll reads sysfs, tells the pause
// control, and puts the temperature and power in the statistics. A file
// that holds garbage is one line and is left out; a sensor that goes away
// is looked for again at every poll.
class HostWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Finds the sensor and the energy counters and says once what is
    // missing that was asked for.
    HostWatch(HostWatchSettings settings, PauseControl& pause, MinerStats& stats, const Console& console);

    // Polls every interval on the run's timer thread until destroyed.
    void start(TimerThread& timers, std::chrono::milliseconds interval);
    void poll(Clock::time_point now = Clock::now(),
              PauseControl::WallClock::time_point wall_now = PauseControl::WallClock::now());

private:
    void find_sensor();
    void watch_temperature(Clock::time_point now);
    std::optional<double> read_temperature();
    void watch_power_supply();
    void measure_power(Clock::time_point now);
    // Each problem once, until its source reads well again.
    void report(const std::string& source, const std::vector<std::string>& problems);

    const HostWatchSettings _settings;
    PauseControl& _pause;
    MinerStats& _stats;
    const Console& _console;

    std::optional<CpuSensor> _sensor;
    std::optional<TemperatureCeiling> _ceiling;
    std::optional<PackageEnergyMeter> _energy;
    std::optional<Clock::time_point> _power_since;
    double _joules_since = 0;
    std::set<std::string> _reported;
    PeriodicTimer _job;
};
