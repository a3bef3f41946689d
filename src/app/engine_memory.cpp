/*
 * Keeps the last engine choice in a small JSON file, so that a later start with the same key need
 * not time the engines again. select_remembered_engine builds the key from the CPU model, the
 * candidates and the version, and asks recall for a choice stored under it. A recalled engine is
 * used only if it is still a candidate and passes its self check; otherwise the selection is run
 * and its result stored with remember, replacing the one before.
 */
#include "app/engine_memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/state_file.h"
#include "base/durable_file.h"

namespace {

// The file is two short strings; anything much larger is not ours.
constexpr std::uintmax_t max_file_bytes = 1 << 16;

}  // namespace

// Members are initialised in the order of their declaration, so _directory must be declared before
// _path, which is built from it.
EngineMemory::EngineMemory(std::filesystem::path directory)
    : _directory(std::move(directory)), _path(_directory / file_name) {}

std::optional<std::string> EngineMemory::recall(std::string_view key, std::string& notice) const {
    notice.clear();
    std::error_code error;
    // Nothing stored yet is normal, so it gives no notice; only an existing file that cannot be
    // used does.
    if (!std::filesystem::exists(_path, error))
        return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(_path, error);
    std::ifstream in(_path, std::ios::binary);
    std::string problem = "it cannot be read";
    if (!error && in && size <= max_file_bytes) {
        std::ostringstream text;
        text << in.rdbuf();
        // With exceptions turned off, bad JSON gives a discarded value, which is_object() refuses
        // below.
        const nlohmann::json file = nlohmann::json::parse(text.str(), nullptr, false);
        if (file.is_object() && file.contains("key") && file["key"].is_string() && file.contains("engine") &&
            file["engine"].is_string()) {
            // A choice made under another key is out of date, not damaged, so it is passed over
            // without a notice.
            if (file["key"].get<std::string>() != key)
                return std::nullopt;
            return file["engine"].get<std::string>();
        }
        problem = "not a remembered engine choice";
    } else if (!error && in) {
        problem = "too large";
    }
    notice = "Remembered engine choice " + _path.string() + " unusable (" + problem + "); timing the engines again.";
    return std::nullopt;
}

bool EngineMemory::remember(std::string_view key, std::string_view choice, std::string& error) const {
    const nlohmann::json file = {{"key", std::string(key)}, {"engine", std::string(choice)}};
    return replace_file_atomically(_path, file.dump() + "\n", error);
}

// Used both in the key and as the stored choice, so a change of format makes existing files stop
// matching. An engine named "a" with shape 8 gives "a:8".
std::string engine_choice_text(const ScanEngine& engine) {
    return std::string(engine.name) + ":" + std::to_string(engine.shape);
}

// Candidates "a:4" and "a:8" give "cpu|a:4 a:8 |v" for model "cpu" and version "v". A different
// set or order of candidates makes another key.
std::string engine_memory_key(std::string_view cpu_model, const std::vector<const ScanEngine*>& engines,
                              std::string_view version) {
    std::string key = std::string(cpu_model) + "|";
    for (const ScanEngine* engine : engines)
        key += engine_choice_text(*engine) + " ";
    return key + "|" + std::string(version);
}

RememberedSelection select_remembered_engine(std::string_view forced, const std::optional<EngineMemory>& memory,
                                             std::string_view cpu_model, std::string_view version,
                                             std::chrono::milliseconds budget) {
    RememberedSelection result;
    std::string error;
    const std::vector<const ScanEngine*> candidates = scan_engine_candidates(forced, error);
    // With fewer than two candidates there is nothing to time against, so the file is neither read
    // nor written.
    if (!memory || candidates.size() < 2) {
        result.selection = select_scan_engine(forced, budget);
        return result;
    }
    const std::string key = engine_memory_key(cpu_model, candidates, version);
    if (const std::optional<std::string> choice = memory->recall(key, result.notice)) {
        const auto engine = std::find_if(candidates.begin(), candidates.end(), [&](const ScanEngine* candidate) {
            return engine_choice_text(*candidate) == *choice;
        });
        // The stored text alone is not enough: an engine that fails its check here falls through
        // to a new selection.
        if (engine != candidates.end() && scan_engine_self_check(**engine)) {
            result.selection.engine = *engine;
            result.remembered = true;
            return result;
        }
    }
    result.selection = select_scan_engine(forced, budget);
    // A selection without an engine is not stored. A failed write leaves the selection valid and
    // only replaces any notice from recall.
    if (result.selection.engine != nullptr && !memory->remember(key, engine_choice_text(*result.selection.engine), error))
        result.notice = "Cannot remember the engine choice: " + error;
    return result;
}
