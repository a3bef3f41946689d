#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The folder the host's sensors and supplies are read under: the
// environment's PALVOREN_SYSFS_ROOT when set and not empty, else /sys.
std::filesystem::path sysfs_root();

// A sysfs attribute's text without its trailing newline; nothing when it
// cannot be read, with error saying why. Attributes are short: more than a
// page is refused, so a wrong path cannot make the miner read a large file.
std::optional<std::string> read_sysfs_text(const std::filesystem::path& path, std::string& error);

// A whole number, as sysfs writes temperatures, energies and states;
// nothing, with error saying why, when the file is unreadable or holds
// anything else.
std::optional<int64_t> read_sysfs_number(const std::filesystem::path& path, std::string& error);

// The entries of a folder whose names start with prefix, sorted; none when
// the folder is missing or unreadable.
std::vector<std::filesystem::path> sysfs_entries(const std::filesystem::path& folder, const std::string& prefix);
