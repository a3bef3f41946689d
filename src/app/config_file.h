#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The JSON type a configuration key takes.
// A pool list is an array of {"url", "user", "pass"} objects (url required).
enum class ConfigValueKind { text, integer, number, flag, pool_list };

// One key a configuration file may hold; secret keys make a file that others
// can read worth a warning.
struct ConfigKey {
    std::string_view name;
    ConfigValueKind kind;
    bool secret = false;
};

// A key's value as the command line would give it: numbers in decimal,
// flags as "true" or "false"; a pool list becomes a "url" entry for each
// pool, followed by its "user" and "pass" entries.
struct ConfigEntry {
    std::string name;
    std::string value;
};

struct ConfigFileContents {
    std::vector<ConfigEntry> entries;  // in the file's key order
    std::vector<std::string> warnings;
};

// Reads a JSON object whose keys must be among the known ones, each with a
// value of its kind. On failure returns false with one line in error that
// names the file (and the line and column of a syntax error); the message
// never quotes the file's values.
bool read_config_file(const std::string& path, std::span<const ConfigKey> known_keys, ConfigFileContents& contents,
                      std::string& error);
