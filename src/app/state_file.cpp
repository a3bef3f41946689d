/*
 * Writes the miner's saved state as JSON, reads it back under strict checks, and guards its folder
 * with a lock. StateFile::open() takes the lock before any StateFile exists, so load() and save()
 * run only in the process that holds it. load() passes the text through parse_state() and
 * read_fields(), and a file that fails any check is renamed and replaced by an empty state. What
 * state_json() writes and what read_fields() accepts have to change together.
 */
#include "app/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/hex.h"
#include "base/log_text.h"

namespace {

using nlohmann::json;

// Written by state_json() and demanded by read_fields(): after a change of this number, files with
// the old one are refused and set aside.
constexpr int state_version = 1;
// A state file is a few tens of kilobytes; anything far larger is not ours.
constexpr std::uintmax_t max_state_bytes = 1 << 20;
// state_keeper.cpp trims its list to 100 hashes as well. If it kept more than this, the miner
// would refuse its own file at the next start.
constexpr size_t max_saved_hashes = 100;
// One rate per minute for a day: 24 * 60 = 1440.
constexpr size_t max_saved_minutes = 1440;

std::string errno_text() {
    return std::strerror(errno);
}

// The parser stores 5 as unsigned and -1 as signed, while 1.0 and whole numbers too large for 64
// bits become floating point and are refused. The signed case passes only from 0 up.
bool is_count(const json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// The type is tested first because get<double>() throws on a value that is not a number.
bool is_amount(const json& value) {
    return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0;
}

bool is_block_hash(const json& value) {
    return value.is_string() && value.get_ref<const std::string&>().size() == 64 &&
           is_hex_digits(value.get_ref<const std::string&>());
}

// Throws json exceptions on a missing member or a wrong type; the caller
// turns them into the reason.
std::optional<std::string> read_fields(const json& j, SavedState& state) {
    // The object test has to come first: value() throws on anything else, and the reason would
    // then be the library's message instead of this one.
    if (!j.is_object() || j.value("format", "") != "palvoren-state")
        return "not a state file";
    if (!j.at("version").is_number_integer() || j.at("version").get<int>() != state_version)
        return "unknown version " + j.at("version").dump();
    const json& shares = j.at("shares");
    const json& blocks = j.at("blocks");
    const json& history = j.at("hashrate_per_minute");
    for (const json* count : {&shares.at("accepted"), &shares.at("rejected"), &shares.at("stale"), &blocks.at("found")})
        if (!is_count(*count))
            return "a count that is not a whole number of 0 or more";
    if (!is_amount(j.at("best_share")))
        return "a best share that is not a number of 0 or more";
    const json& hashes = blocks.at("hashes");
    if (!hashes.is_array() || hashes.size() > max_saved_hashes)
        return "a block list that is not a short list";
    for (const json& hash : hashes)
        if (!is_block_hash(hash))
            return "a block hash that is not 64 hex digits";
    const json& rates = history.at("rates");
    if (!history.at("step_s").is_number_integer() || !history.at("first_unix_s").is_number_integer() ||
        !rates.is_array() || rates.size() > max_saved_minutes)
        return "a hash rate history out of shape";
    for (const json& rate : rates)
        if (!is_amount(rate))
            return "a hash rate that is not a number of 0 or more";

    // Nothing is stored until every check above has passed.
    state.best_share = j.at("best_share").get<double>();
    state.accepted = shares.at("accepted").get<uint64_t>();
    state.rejected = shares.at("rejected").get<uint64_t>();
    state.stale = shares.at("stale").get<uint64_t>();
    state.blocks_found = blocks.at("found").get<uint64_t>();
    state.block_hashes = hashes.get<std::vector<std::string>>();
    state.day.step_s = history.at("step_s").get<int64_t>();
    state.day.first_unix_s = history.at("first_unix_s").get<int64_t>();
    state.day.rates = rates.get<std::vector<double>>();
    return std::nullopt;
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The member names are those read_fields() looks up with at(), so renaming one here makes that
// function throw on the new file.
std::string state_json(const SavedState& state) {
    const json j = {
        {"format", "palvoren-state"},
        {"version", state_version},
        {"best_share", state.best_share},
        {"shares", {{"accepted", state.accepted}, {"rejected", state.rejected}, {"stale", state.stale}}},
        {"blocks", {{"found", state.blocks_found}, {"hashes", state.block_hashes}}},
        {"hashrate_per_minute",
         {{"step_s", state.day.step_s}, {"first_unix_s", state.day.first_unix_s}, {"rates", state.day.rates}}},
    };
    return j.dump() + "\n";
}

// Both ways to fail end in the same result: a problem named by read_fields() and an exception from
// the parser or from a missing member each fill error. On success error is left alone.
std::optional<SavedState> parse_state(std::string_view text, std::string& error) {
    try {
        SavedState state;
        if (const std::optional<std::string> problem = read_fields(json::parse(text), state)) {
            error = *problem;
            return std::nullopt;
        }
        return state;
    } catch (const json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// _path is built from _directory, not from the parameter, which has been moved from by then. This
// relies on _directory being declared before _path.
StateFile::StateFile(std::filesystem::path directory, UniqueFd lock)
    : _directory(std::move(directory)), _path(_directory / file_name), _lock(std::move(lock)) {}

std::optional<StateFile> StateFile::open(const std::filesystem::path& directory, std::string& error) {
    const std::filesystem::path lock_path = directory / lock_name;
    // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy
    // would hold the lock after the miner is gone.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) {
        error = "cannot open " + lock_path.string() + ": " + errno_text();
        return std::nullopt;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // miner to stop.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another miner uses " + directory.string()
                                     : "cannot lock " + lock_path.string() + ": " + errno_text();
        return std::nullopt;
    }
    return StateFile(directory, std::move(lock));
}

SavedState StateFile::load(std::string& notice) const {
    std::error_code missing;
    if (!std::filesystem::exists(_path, missing))
        return {};
    std::string problem;
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(_path, size_error);
    std::ifstream in(_path, std::ios::binary);
    // size_error is tested before the size, since file_size() returns the largest possible value
    // on failure and the file would be reported as too large.
    if (size_error || !in) {
        problem = "it cannot be read";
    } else if (size > max_state_bytes) {
        problem = "larger than a state file can be";
    } else {
        std::ostringstream text;
        text << in.rdbuf();
        if (std::optional<SavedState> state = parse_state(text.str(), problem))
            return *state;
    }
    // Moving the file away keeps its contents and frees the name for the next save.
    const std::filesystem::path aside = _path.string() + ".corrupt-" + std::to_string(unix_now());
    std::error_code rename_error;
    std::filesystem::rename(_path, aside, rename_error);
    // The reason can quote the file itself, such as its version member, so it goes through
    // printable_excerpt() before it reaches the console.
    notice = "State file " + _path.string() + " unusable (" + printable_excerpt(problem, 120) + ")" +
             (rename_error ? "; could not set it aside: " + rename_error.message() : "; set aside as " + aside.string()) +
             "; starting fresh.";
    return {};
}

bool StateFile::save(const SavedState& state, std::string& error) const {
    return replace_file_atomically(_path, state_json(state), error);
}
