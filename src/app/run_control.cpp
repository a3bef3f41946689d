#include "app/run_control.h"

#include <chrono>

#include "stratum/stratum_messages.h"

namespace {

std::chrono::milliseconds interval_ms(double seconds) {
    return std::chrono::milliseconds(int64_t(seconds * 1000));
}

// "Palvoren/1.0.0" is what the pool is told; the API shows the number.
std::string version_number() {
    const std::string identification = stratum_messages::client_identification;
    return identification.substr(identification.find('/') + 1);
}

}  // namespace

RunControl::RunControl(const Console& console, std::string engine, unsigned threads, double summary_interval_seconds,
                       MiningMode mode)
    : console_(console),
      signals_(stop_),
      stats_(std::move(engine), threads),
      api_(stats_, version_number(), mode),
      summaries_(stats_, console, interval_ms(summary_interval_seconds)) {}

bool RunControl::start_api(const std::string& host, uint16_t port) {
    std::string error;
    if (api_.start(host, port, console_, error))
        return true;
    console_.error(error);
    return false;
}

void RunControl::report_mining(MinerSettings& settings) {
    settings.stats = &stats_;
    settings.console = &console_;
    settings.stop = &stop_;
}
