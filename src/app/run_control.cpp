#include "app/run_control.h"

#include <chrono>

#include "base/version.h"

namespace {

std::chrono::milliseconds interval_ms(double seconds) {
    return std::chrono::milliseconds(int64_t(seconds * 1000));
}

}  // namespace

RunControl::RunControl(const Console& console, std::string engine, unsigned threads, double summary_interval_seconds,
                       MiningMode mode)
    : _console(console),
      _signals(_stop),
      _stats(std::move(engine), threads),
      _api(_stats, palvoren_version, mode),
      _summaries(_stats, console, interval_ms(summary_interval_seconds)) {}

bool RunControl::start_api(const std::string& host, uint16_t port) {
    std::string error;
    if (_api.start(host, port, _console, error))
        return true;
    _console.error(error);
    return false;
}

void RunControl::report_mining(MinerSettings& settings) {
    settings.stats = &_stats;
    settings.console = &_console;
    settings.stop = &_stop;
}
