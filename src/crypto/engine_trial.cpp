#include "crypto/engine_trial.h"

#include <algorithm>
#include <cassert>
#include <ctime>
#include <sched.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int trial_rounds = 5;
// Small enough that reading the clock between chunks is a rounding error for
// the fastest engine, and a chunk of the slowest stays well inside a slot.
constexpr uint32_t chunk_nonces = 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Engines are timed by the processor time of the thread, not the wall
// clock: on a machine busy with other work, time spent waiting for the core
// would otherwise count against whichever engine was running then.
double thread_seconds() {
    timespec now{};
    const int status = clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    assert(status == 0);
    (void)status;
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Keeps the calling thread on the core it is on until destroyed, so every
// engine is timed on the same core and the thread is not moved mid-slot.
class HeldOnThisCore {
public:
    HeldOnThisCore() {
        const int cpu = sched_getcpu();
        _held = cpu >= 0 && sched_getaffinity(0, sizeof _previous, &_previous) == 0;
        if (!_held)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        _held = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~HeldOnThisCore() {
        if (_held)
            sched_setaffinity(0, sizeof _previous, &_previous);
    }
    HeldOnThisCore(const HeldOnThisCore&) = delete;
    HeldOnThisCore& operator=(const HeldOnThisCore&) = delete;

private:
    cpu_set_t _previous;
    bool _held = false;
};

// A fixed header and a target nothing meets, so no slot ends early.
ScanJob trial_job() {
    uint8_t header[80];
    for (int i = 0; i < 80; ++i)
        header[i] = uint8_t(i * 37 + 11);
    ScanJob job;
    prepare_scan_job(header, job);
    return job;
}

// Nonces a second of processor time over one slot of it, cut short at the
// trial's deadline.
double time_slot(const ScanEngine& engine, const ScanJob& job, std::chrono::microseconds slot,
                 Clock::time_point deadline, uint32_t& next) {
    static const uint32_t target[8] = {};
    const double start = thread_seconds();
    const double end = start + std::chrono::duration<double>(slot).count();
    uint64_t nonces = 0;
    double now = start;
    do {
        nonces += engine.scan(job, target, next, chunk_nonces).tested;
        next = next >= UINT32_MAX - 2 * chunk_nonces ? 0 : next + chunk_nonces;
        now = thread_seconds();
    } while (now < end && Clock::now() < deadline);
    return double(nonces) / (now - start);
}

}  // namespace

EngineTrial time_scan_engines(const std::vector<const ScanEngine*>& engines, std::chrono::milliseconds budget) {
    assert(!engines.empty());
    EngineTrial trial;
    if (engines.size() == 1) {
        trial.fastest = engines.front();
        return trial;
    }
    const HeldOnThisCore held;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + budget;
    const auto slot = std::chrono::duration_cast<std::chrono::microseconds>(budget) / (trial_rounds * engines.size());
    const ScanJob job = trial_job();
    for (const ScanEngine* engine : engines)
        trial.rates.push_back({engine, 0});
    uint32_t next = 0;
    for (int round = 0; round < trial_rounds; ++round) {
        for (size_t i = 0; i < engines.size(); ++i) {
            // The first round times every engine, at least one chunk each
            // however slow the machine, so none is left out unmeasured.
            if (round > 0 && Clock::now() + slot > deadline)
                break;
            ShapeRate& rate = trial.rates[(i + size_t(round)) % engines.size()];
            rate.nonces_per_second = std::max(rate.nonces_per_second, time_slot(*rate.engine, job, slot, deadline, next));
        }
    }
    trial.fastest = std::max_element(trial.rates.begin(), trial.rates.end(), [](const ShapeRate& a, const ShapeRate& b) {
                        return a.nonces_per_second < b.nonces_per_second;
                    })->engine;
    trial.seconds = seconds_since(start);
    return trial;
}

double sha_unit_limit(const ScanEngine& engine) {
    if (engine.sha_unit_loop == nullptr)
        return 0;
    const HeldOnThisCore held;
    constexpr int repetitions = 5;
    constexpr double seconds_each = 0.002;
    uint64_t turns = 1000;
    double best = 0;
    // The first pass sizes the later ones; the best pass counts, as a
    // busy neighbour only ever slows one down.
    for (int pass = 0; pass <= repetitions; ++pass) {
        const double start = thread_seconds();
        volatile uint32_t sink = engine.sha_unit_loop(turns);
        (void)sink;
        const double elapsed = thread_seconds() - start;
        const double per_second = 12.0 * double(turns) / elapsed;
        if (pass > 0)
            best = std::max(best, per_second);
        turns = std::max<uint64_t>(1000, uint64_t(per_second * seconds_each / 12));
    }
    return best / engine.sha_instructions_per_nonce;
}

EngineSelection select_fastest(const std::vector<const ScanEngine*>& engines, std::chrono::milliseconds budget) {
    EngineSelection selection;
    std::vector<const ScanEngine*> passing;
    for (const ScanEngine* engine : engines)
        if (scan_engine_self_check(*engine))
            passing.push_back(engine);
    if (passing.empty()) {
        selection.error = "no scan engine passed its self-check";
        return selection;
    }
    selection.trial = time_scan_engines(passing, budget);
    selection.engine = selection.trial.fastest;
    return selection;
}

EngineSelection select_scan_engine(std::string_view forced, std::chrono::milliseconds budget) {
    std::string error;
    const std::vector<const ScanEngine*> candidates = scan_engine_candidates(forced, error);
    if (candidates.empty())
        return {nullptr, error, {}};
    EngineSelection selection = select_fastest(candidates, budget);
    if (!forced.empty() && selection.engine == nullptr)
        selection.error = "scan engine '" + std::string(forced) + "' failed its self-check";
    return selection;
}
