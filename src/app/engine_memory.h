#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/engine_trial.h"

// The start-up trial's choice, kept in engine-choice.json in the state
// folder so that later starts skip the trial. It holds only for the key it
// was made under: the CPU model, the engines and shapes on offer (which
// --engine and hidden CPU features narrow) and the miner's version. A
// different key, or a file that cannot be used, means a new trial.
class EngineMemory {
public:
    static constexpr const char* file_name = "engine-choice.json";

    explicit EngineMemory(std::filesystem::path directory);

    // The choice ("shani:2") remembered under this key. Nothing when there is
    // none or the key differs; nothing with a one-line notice when the file
    // cannot be used.
    std::optional<std::string> recall(std::string_view key, std::string& notice) const;
    // Atomically: a temporary file, fsync, rename, fsync of the folder.
    bool remember(std::string_view key, std::string_view choice, std::string& error) const;

private:
    std::filesystem::path _directory;
    std::filesystem::path _path;
};

// "NAME:SHAPE", as --engine takes it.
std::string engine_choice_text(const ScanEngine& engine);

// The key a choice among these engines holds for on this CPU and version.
std::string engine_memory_key(std::string_view cpu_model, const std::vector<const ScanEngine*>& engines,
                              std::string_view version);

struct RememberedSelection {
    EngineSelection selection;
    bool remembered = false;  // taken from the file, no trial run
    std::string notice;       // a line for the console, or empty
    std::chrono::milliseconds took{0};  // the whole choice, self-checks included
};

// select_scan_engine, through the memory when there is one: a remembered
// choice that is still on offer and passes its self-check is taken; else
// the trial runs and its choice is written down.
RememberedSelection select_remembered_engine(std::string_view forced, const std::optional<EngineMemory>& memory,
                                             std::string_view cpu_model, std::string_view version,
                                             std::chrono::milliseconds budget);
