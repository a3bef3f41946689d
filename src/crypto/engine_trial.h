#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/scan_engine.h"

struct ShapeRate {
    const ScanEngine* engine;
    double nonces_per_second;  // the best of the trial's rounds, one thread
};

struct EngineTrial {
    const ScanEngine* fastest = nullptr;
    std::vector<ShapeRate> rates;  // in the order given; empty when only one was given
    double seconds = 0;            // the trial's length
};

// Times every engine on this core in rounds, each round giving each engine a
// slot of a few milliseconds in a rotating order, so a noisy moment costs
// one slot of one engine rather than deciding; the best slot of each counts.
// The calling thread is held on the core it runs on meanwhile. Stops at the
// budget however far it got, but only after one slot of every engine (on a
// machine too slow for the budget, one chunk of nonces each). One engine is
// returned untimed.
EngineTrial time_scan_engines(const std::vector<const ScanEngine*>& engines, std::chrono::milliseconds budget);

// Nonces a second one core's SHA unit could hash with this engine if every
// SHA instruction issued as fast as independent ones do; 0 for an engine
// without a SHA unit. Takes about 10 ms.
double sha_unit_limit(const ScanEngine& engine);

struct EngineSelection {
    const ScanEngine* engine = nullptr;  // nullptr: error says why
    std::string error;
    EngineTrial trial;
};

// The fastest of the engines that pass their self-check; one that fails is
// never timed, let alone chosen.
EngineSelection select_fastest(const std::vector<const ScanEngine*>& engines, std::chrono::milliseconds budget);

// The engine to mine with: select_fastest over what --engine allows (see
// scan_engine_candidates).
EngineSelection select_scan_engine(std::string_view forced, std::chrono::milliseconds budget);
