/*
 * Turns each poll's reading of sysfs into pauses and statistics. A poll ends expired pauses first,
 * then handles the temperature, the power supply if that was asked for, and the energy counters.
 * The sensor may come and go between polls and is looked up again, while the energy meter is
 * opened just once, in the constructor. Bad readings from these sources pass through one filter,
 * which remembers what it has printed, so a lasting fault does not flood the console.
 */
#include "app/host_watch.h"

#include "base/text_format.h"
#include "host/power_supply.h"

namespace {

// The draw is shown over a few seconds: a single second's is mostly noise.
constexpr std::chrono::seconds power_window{5};
// A problem that changes text every poll cannot fill the memory.
constexpr size_t most_problems_kept = 64;

}  // namespace

HostWatch::HostWatch(HostWatchSettings settings, PauseControl& pause, MinerStats& stats, const Console& console)
    : _settings(std::move(settings)), _pause(pause), _stats(stats), _console(console) {
    // Without a limit there is no ceiling, and the temperature then goes to the statistics without
    // ever pausing.
    if (_settings.max_temp_c)
        _ceiling.emplace(*_settings.max_temp_c);
    find_sensor();
    if (!_sensor && _ceiling)
        _console.error("Warning: no CPU temperature sensor under " + _settings.sysfs_root.string() +
                       "; mining goes on without --max-temp.");
    std::string error;
    _energy = PackageEnergyMeter::open(_settings.sysfs_root, error);
    if (!_energy && _settings.power_price_given)
        _console.error("Warning: power draw and its cost not shown: " + error);
    else if (!_energy)
        _console.verbose("Power draw not shown: " + error);
}

void HostWatch::start(TimerThread& timers, std::chrono::milliseconds interval) {
    _job.start(timers, interval, [this] { poll(); });
}

void HostWatch::poll(Clock::time_point now, PauseControl::WallClock::time_point wall_now) {
    _pause.end_expired(wall_now);
    watch_temperature(now);
    if (_settings.pause_on_battery)
        watch_power_supply();
    measure_power(now);
}

void HostWatch::find_sensor() {
    _sensor = find_cpu_sensor(_settings.sysfs_root);
    if (_sensor)
        _console.verbose("CPU temperature sensor: " + _sensor->description);
}

void HostWatch::watch_temperature(Clock::time_point now) {
    const bool had_sensor = _sensor.has_value();
    const std::optional<double> celsius = read_temperature();
    _stats.set_temperature(celsius);
    if (!_ceiling)
        return;
    // The sensor was lost during this very poll. The ceiling is rebuilt with the same limit so
    // that nothing it kept from old readings carries over, and the temperature pause is lifted
    // because no reading is left to justify it.
    if (had_sensor && !_sensor) {
        _console.error(
            "Warning: the CPU temperature sensor is gone; mining goes on without --max-temp until it is back.");
        _ceiling.emplace(_ceiling->ceiling_c());
        _pause.set_temperature(std::nullopt, "no temperature sensor");
        return;
    }
    if (!had_sensor && _sensor)
        _console.event("CPU temperature sensor found: " + _sensor->description);
    const bool paused = _ceiling->update(celsius, now);
    // When the ceiling says paused but this poll has no reading, neither branch runs and the pause
    // stays as it was last set.
    if (paused && celsius)
        _pause.set_temperature(TemperaturePause{*celsius, _ceiling->ceiling_c()});
    else if (!paused)
        _pause.set_temperature(std::nullopt, "the CPU is at " + format_celsius(celsius.value_or(0)));
}

// A sensor whose files are all gone is looked for anew: a driver reloaded
// comes back under another hwmon number.
std::optional<double> HostWatch::read_temperature() {
    if (!_sensor) {
        _sensor = find_cpu_sensor(_settings.sysfs_root);
        if (!_sensor)
            return std::nullopt;
    }
    TemperatureReading reading = read_hottest(*_sensor);
    // No value leaves three cases: no sensor is found any more, so it is dropped; one with other
    // inputs is found, so it is taken and read at once; or the same inputs are found, so the
    // sensor is kept and its problems are reported below.
    if (!reading.celsius) {
        const std::optional<CpuSensor> found = find_cpu_sensor(_settings.sysfs_root);
        if (!found) {
            _sensor.reset();
            return std::nullopt;
        }
        if (found->inputs != _sensor->inputs) {
            _sensor = found;
            reading = read_hottest(*_sensor);
        }
    }
    report("temperature", reading.problems);
    return reading.celsius;
}

void HostWatch::watch_power_supply() {
    const PowerSource source = read_power_source(_settings.sysfs_root);
    report("power supply", source.problems);
    _pause.set_battery(source.on_battery);
}

void HostWatch::measure_power(Clock::time_point now) {
    if (!_energy)
        return;
    const PackageEnergyMeter::Reading reading = _energy->read_since_last();
    report("energy", reading.problems);
    if (reading.joules)
        _stats.add_energy(*reading.joules);
    // The draw is measured from the first poll, or from a gap in the counts.
    if (!_power_since || !reading.joules) {
        // Restarting here drops the joules gathered before a gap, so an average never spans time
        // that was not measured. The first reading counts towards the total energy but not towards
        // the draw.
        _power_since = now;
        _joules_since = 0;
        return;
    }
    _joules_since += *reading.joules;
    if (now - *_power_since < power_window)
        return;
    // Divides by the time that really passed, which may exceed the window: polls 2 s apart with
    // 130 J each close it at 6 s, and 390 J / 6 s gives 65 W.
    _stats.set_power(_joules_since / std::chrono::duration<double>(now - *_power_since).count());
    _power_since = now;
    _joules_since = 0;
}

void HostWatch::report(const std::string& source, const std::vector<std::string>& problems) {
    if (problems.empty()) {
        // A clean reading forgets this source's problems, so one that returns later is printed
        // again.
        std::erase_if(_reported, [&](const std::string& seen) { return seen.starts_with(source + ": "); });
        return;
    }
    for (const std::string& problem : problems) {
        const std::string key = source + ": " + problem;
        // The size is tested before the insert: once the set is full, new problems stay silent
        // instead of being printed at every poll.
        if (_reported.size() >= most_problems_kept || !_reported.insert(key).second)
            continue;
        _console.error("Ignoring a " + source + " reading: " + problem);
    }
}
