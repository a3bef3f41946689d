#include "app/engine_setup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "app/state_directory.h"
#include "base/log_text.h"
#include "base/version.h"
#include "crypto/cpu_features.h"

namespace {

// The trial of every shape and its self-checks stay under 300 ms.
constexpr std::chrono::milliseconds trial_budget(150);

// The state folder when there is one, made if it is missing; the miner's
// run reports any trouble with it later, so here it is quietly left out.
std::optional<EngineMemory> engine_memory(const MinerOptions& options) {
    std::string problem;
    const std::optional<std::filesystem::path> folder =
        state_directory_path(options.state_dir, StateEnvironment::from_process(), problem);
    if (!folder)
        return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(*folder, error)) {
        if (!std::filesystem::create_directories(*folder, error))
            return std::nullopt;
        std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, error);
    }
    return EngineMemory(*folder);
}

}  // namespace

RememberedSelection choose_engine(const MinerOptions& options, const Console& console) {
    const auto start = std::chrono::steady_clock::now();
    RememberedSelection chosen = select_remembered_engine(options.engine, engine_memory(options), cpu_model_name(),
                                                          palvoren_version, trial_budget);
    if (!chosen.notice.empty())
        console.error(chosen.notice);
    if (chosen.selection.engine == nullptr) {
        log_line(std::cerr, "Cannot use a hashing engine: " + chosen.selection.error);
        std::exit(1);
    }
    chosen.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return chosen;
}

std::string engine_line(const RememberedSelection& chosen, unsigned threads) {
    std::string line = "Hashing engine: " + scan_engine_label(*chosen.selection.engine);
    if (chosen.remembered)
        line += " (remembered from an earlier trial)";
    else if (!chosen.selection.trial.rates.empty())
        line += " (fastest of " + std::to_string(chosen.selection.trial.rates.size()) + " tried)";
    return line + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

namespace {

std::string million_text(double rate) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << rate / 1e6 << " M/s";
    return text.str();
}

std::string fraction_text(double fraction) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << fraction << "x";
    return text.str();
}

// Every engine and shape this CPU runs, each timed on one thread as the
// start-up trial does but for longer, and the chosen one against this
// core's SHA unit. The unit's limit is measured between the rounds and its
// best taken, like the engines', so both see the same moments of the
// machine.
}  // namespace

void list_engine_rates(const RememberedSelection& selected) {
    const ScanEngine& chosen = *selected.selection.engine;
    if (!selected.selection.trial.rates.empty())
        log_line(std::cout, "[benchmark] start-up trial: " + std::to_string(selected.selection.trial.rates.size()) +
                                " shapes timed in " + std::to_string(int(selected.selection.trial.seconds * 1000 + 0.5)) +
                                " ms (" + std::to_string(selected.took.count()) + " ms with their self-checks)");
    constexpr int rounds = 8;
    std::string error;
    std::vector<const ScanEngine*> engines = scan_engine_candidates("", error);
    std::erase_if(engines, [](const ScanEngine* engine) { return !scan_engine_self_check(*engine); });
    std::vector<double> best(engines.size(), 0);
    double sha_limit = 0;
    for (int round = 0; round < rounds; ++round) {
        const EngineTrial timing = time_scan_engines(engines, std::chrono::milliseconds(250));
        for (size_t i = 0; i < timing.rates.size(); ++i)
            best[i] = std::max(best[i], timing.rates[i].nonces_per_second);
        sha_limit = std::max(sha_limit, sha_unit_limit(chosen));
    }
    double chosen_rate = 0;
    for (size_t i = 0; i < engines.size(); ++i) {
        log_line(std::cout, "[benchmark] " + scan_engine_label(*engines[i]) + ": " + million_text(best[i]) +
                                " on one thread");
        if (engines[i] == &chosen)
            chosen_rate = best[i];
    }
    if (sha_limit > 0 && chosen_rate > 0)
        log_line(std::cout, "[benchmark] chosen " + scan_engine_label(chosen) + ": " + million_text(chosen_rate) +
                                " = " + fraction_text(chosen_rate / sha_limit) +
                                " of this core's SHA unit limit (" + million_text(sha_limit) + ")");
}
