/*
 * Turns a JSON configuration file into a flat list of option names and values. read_config_file
 * drives it: the text is read whole and parsed, then each key is looked up in the caller's list,
 * checked against its kind and appended to the contents as text. The helpers set only the bare
 * problem in error, and read_config_file puts the file's name in front. A key marked secret is
 * noted on the way, and only after every key has passed are the file's permissions looked at,
 * which can add a warning but not a failure.
 */
#include "app/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log_text.h"

namespace {

using nlohmann::json;

// Far more than any real configuration; a larger file is a mistake.
constexpr std::streamsize max_file_size = 1 << 20;

std::string file_label(const std::string& path) {
    return "Config file " + quoted_excerpt(path, 256) + ": ";
}

bool read_whole_file(const std::string& path, std::string& text, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // errno still describes the failed open here, so nothing that may change it can come
        // before this line.
        error = std::string("cannot read it: ") + std::strerror(errno) + ".";
        return false;
    }
    std::ostringstream buffer;
    buffer << file.rdbuf();
    text = buffer.str();
    // The limit applies to what was read: exactly 1048576 bytes pass, one more is refused.
    if (file.bad() || std::streamsize(text.size()) > max_file_size) {
        error = file.bad() ? "cannot read it." : "larger than 1 MiB.";
        return false;
    }
    return true;
}

// Line and column (from 1) of the byte at offset in text.
std::pair<size_t, size_t> line_and_column(const std::string& text, size_t offset) {
    offset = std::min(offset, text.size());
    const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(offset), '\n'));
    const size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const size_t column = line_start == std::string::npos || offset == 0 ? offset + 1 : offset - line_start;
    return {line, column};
}

// The parser's own account of what went wrong, without the text it read,
// which may be a password.
std::string syntax_problem(const json::parse_error& e) {
    std::string what = e.what();
    // The first ": " ends the library's prefix, which has its exception id and its own position.
    const size_t colon = what.find(": ");
    if (colon != std::string::npos)
        what = what.substr(colon + 2);
    // The library puts the last token it read after " - ", so the cut here keeps values out of the
    // message. Without a " - " the whole text is kept.
    const size_t detail = what.find(" - ");
    return what.substr(0, detail);
}

bool is_pool(const json& pool) {
    if (!pool.is_object() || !pool.contains("url"))
        return false;
    // An unexpected key fails the pool, so a misspelt "user" is an error instead of being silently
    // dropped.
    return std::all_of(pool.items().begin(), pool.items().end(), [](const auto& item) {
        return (item.key() == "url" || item.key() == "user" || item.key() == "pass") && item.value().is_string();
    });
}

bool is_pool_list(const json& value) {
    return value.is_array() && !value.empty() && std::all_of(value.begin(), value.end(), is_pool);
}

const char* kind_name(ConfigValueKind kind) {
    switch (kind) {
    case ConfigValueKind::text:
        return "a string";
    case ConfigValueKind::integer:
        return "an integer";
    case ConfigValueKind::number:
        return "a number";
    case ConfigValueKind::flag:
        return "true or false";
    case ConfigValueKind::pool_list:
        return "a list of {\"url\", \"user\", \"pass\"} objects with string values and a url";
    }
    return "?";
}

bool has_kind(const json& value, ConfigValueKind kind) {
    switch (kind) {
    case ConfigValueKind::text:
        return value.is_string();
    case ConfigValueKind::integer:
        // A number written with a fraction or exponent, such as 3.0, is a float to the parser and
        // fails here, while the number kind below takes both 3 and 3.0.
        return value.is_number_integer();
    case ConfigValueKind::number:
        return value.is_number();
    case ConfigValueKind::flag:
        return value.is_boolean();
    case ConfigValueKind::pool_list:
        return is_pool_list(value);
    }
    return false;
}

std::string as_option_text(const json& value) {
    // dump() would put quotes and escapes around a string, so strings are taken out directly.
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

void add_entries(const std::string& name, const json& value, ConfigValueKind kind, ConfigFileContents& contents) {
    if (kind != ConfigValueKind::pool_list) {
        contents.entries.push_back({name, as_option_text(value)});
        return;
    }
    // The fixed key order puts url first however the object is written: {"pass": "x", "url": "a"}
    // gives url=a, then pass=x. The name of the list itself is not stored.
    for (const json& pool : value)
        for (const char* key : {"url", "user", "pass"})
            if (pool.contains(key))
                contents.entries.push_back({key, pool[key].get<std::string>()});
}

bool in_own_groups(gid_t group) {
    // getgroups need not report the effective group, so it is compared separately.
    if (group == getegid())
        return true;
    // The first call only asks for the number of groups, to size the vector that the second one
    // fills. A negative count from the second is clamped to 0, which makes the range empty and the
    // answer false.
    std::vector<gid_t> groups(size_t(std::max(0, getgroups(0, nullptr))));
    const int count = getgroups(int(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(0, count), group) != groups.begin() + std::max(0, count);
}

// World-readable, or readable by a group the miner is not in (a file shared
// with a dedicated service group is private enough).
bool readable_by_others(const std::string& path) {
    struct stat status {};
    // A failed stat only means that no warning is given.
    if (stat(path.c_str(), &status) != 0)
        return false;
    // For example, 0644 is always reported, 0640 only if the file's group is not one of the
    // process's own.
    return (status.st_mode & S_IROTH) != 0 || ((status.st_mode & S_IRGRP) != 0 && !in_own_groups(status.st_gid));
}

// Stops at the first bad key, so after a failure contents may already hold the entries before it
// and must not be used.
bool read_entries(const json& document, std::span<const ConfigKey> known_keys, ConfigFileContents& contents,
                  bool& holds_secret, std::string& error) {
    if (!document.is_object()) {
        error = "expected a JSON object of option names and values.";
        return false;
    }
    for (const auto& [name, value] : document.items()) {
        const auto key = std::find_if(known_keys.begin(), known_keys.end(),
                                      [&name = name](const ConfigKey& known) { return known.name == name; });
        if (key == known_keys.end()) {
            error = "unknown key " + quoted_excerpt(name, 64) + ".";
            return false;
        }
        if (!has_kind(value, key->kind)) {
            error = "the value of " + quoted_excerpt(name, 64) + " must be " + kind_name(key->kind) + ".";
            return false;
        }
        holds_secret = holds_secret || key->secret;
        add_entries(name, value, key->kind, contents);
    }
    return true;
}

}  // namespace

bool read_config_file(const std::string& path, std::span<const ConfigKey> known_keys, ConfigFileContents& contents,
                      std::string& error) {
    // Entries and warnings of an earlier read must not mix with this one's.
    contents = {};
    std::string text;
    if (!read_whole_file(path, text, error)) {
        error = file_label(path) + error;
        return false;
    }
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        // The parser counts bytes from 1 and uses 0 for no position, while line_and_column takes
        // an offset from 0.
        const auto [line, column] = line_and_column(text, e.byte == 0 ? 0 : e.byte - 1);
        error = file_label(path) + "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                syntax_problem(e) + ".";
        return false;
    }
    bool holds_secret = false;
    if (!read_entries(document, known_keys, contents, holds_secret, error)) {
        error = file_label(path) + error;
        return false;
    }
    if (holds_secret && readable_by_others(path))
        contents.warnings.push_back("Warning: config file " + quoted_excerpt(path, 256) +
                                    " holds a password and can be read by other users (chmod 600 it).");
    return true;
}
