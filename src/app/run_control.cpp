#include "app/run_control.h"

#include <chrono>

#include "app/api_token.h"
#include "base/process_resources.h"
#include "base/version.h"
#include "host/sysfs.h"

namespace {

std::chrono::milliseconds interval_ms(double seconds) {
    return std::chrono::milliseconds(int64_t(seconds * 1000));
}

constexpr std::chrono::seconds state_save_interval{60};
constexpr std::chrono::seconds share_pace_check_interval{5};
// Well within the 5 s a temperature pause may take and the 10 s of a battery's.
constexpr std::chrono::seconds host_poll_interval{1};

HostWatchSettings host_watch_settings(const MinerOptions& options) {
    return {.sysfs_root = sysfs_root(),
            .max_temp_c = options.max_temp_c,
            .pause_on_battery = options.pause_on_battery,
            .power_price_given = options.power_price.has_value()};
}

}  // namespace

RunControl::RunControl(const Console& console, const MinerOptions& options, std::string engine, unsigned threads,
                       MiningMode mode)
    : _console(console),
      _stats(std::move(engine), threads),
      _pause(console, &_stats),
      _signals(_stop, {.pause = [this] { _pause.pause_on_demand(); }, .resume = [this] { _pause.resume_on_demand(); }}),
      _state_directory(open_state_directory(options, console)),
      _state(keep_state(_state_directory, _stats, console)),
      _api(_stats, _state->earlier(), palvoren_version, mode),
      _summaries(_stats, console, _timers, interval_ms(options.summary_interval())),
      _slow_shares(_stats, console),
      _host(host_watch_settings(options), _pause, _stats, console) {
    // Before any connection: a peer gone mid-send is a failed send, and the
    // pools and the API get every descriptor the system grants.
    ignore_broken_pipes();
    if (const std::optional<std::string> problem = raise_descriptor_limit())
        console.error(*problem);
    if (options.power_price)
        _stats.set_power_price(*options.power_price);
    _host.start(_timers, host_poll_interval);
    _state->save_every(_timers, state_save_interval);
    // A node's difficulty is the block's: no share is expected there.
    if (mode == MiningMode::pool)
        _slow_shares.start(_timers, share_pace_check_interval);
}

bool RunControl::start_api(const MinerOptions& options) {
    std::string error;
    if (!options.api_token_file.empty()) {
        const std::optional<ApiTokenFile> file = read_api_token(options.api_token_file, error);
        if (!file) {
            _console.error(error);
            return false;
        }
        if (file->warning)
            _console.error(*file->warning);
        _api.require_token(file->token);
    }
    _api.allow_hosts(options.api_allowed_hosts);
    _api.control_pause(_pause);
    _api.limit_clients(options.api_max_clients);
    if (_api.start(options.api_host, options.api_port, _console, error))
        return true;
    _console.error(error);
    return false;
}

void RunControl::report_mining(MinerSettings& settings) {
    settings.stats = &_stats;
    settings.console = &_console;
    settings.stop = &_stop;
    settings.pause = &_pause;
}

void RunControl::finish() {
    // No periodic line or save may land after the last ones.
    _timers.stop();
    _summaries.print_now();
    _state->finish();
}
