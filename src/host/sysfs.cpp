/*
 * Reads small sysfs files and lists sysfs folders for the host sensors. Numbers are parsed from
 * the text read_sysfs_text returns, so its size limit and trimming apply to them as well. Errors
 * come back through the string argument, which is left untouched on success.
 */
#include "host/sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/log_text.h"

namespace {

constexpr size_t longest_attribute = 4096;

}  // namespace

std::filesystem::path sysfs_root() {
    const char* root = std::getenv("PALVOREN_SYSFS_ROOT");
    return root && *root ? std::filesystem::path(root) : std::filesystem::path("/sys");
}

std::optional<std::string> read_sysfs_text(const std::filesystem::path& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // One byte more than the limit is requested, so 4097 bytes read proves the file too long while
    // exactly 4096 still passes.
    std::string text(longest_attribute + 1, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    // A short file sets eof and fail on the stream, which is normal here; only bad means a real
    // read error.
    if (file.bad()) {
        error = path.string() + ": cannot be read";
        return std::nullopt;
    }
    text.resize(size_t(file.gcount()));
    if (text.size() > longest_attribute) {
        error = path.string() + ": longer than " + std::to_string(longest_attribute) + " bytes";
        return std::nullopt;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<int64_t> read_sysfs_number(const std::filesystem::path& path, std::string& error) {
    const std::optional<std::string> text = read_sysfs_text(path, error);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    // The end pointer must reach the end of the text, which refuses "12 3" or "45C". Empty text
    // would pass that test, hence its own check.
    if (text->empty() || end != text->c_str() + text->size() || errno == ERANGE) {
        error = path.string() + ": not a number: " + quoted_excerpt(*text);
        return std::nullopt;
    }
    return int64_t(value);
}

std::vector<std::filesystem::path> sysfs_entries(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    // The error_code forms do not throw: a folder that cannot be opened gives no entries, and a
    // failure midway keeps those already found.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(prefix))
            entries.push_back(it->path());
    // Directory order is unspecified, so sorting makes results repeatable. The order is by text:
    // hwmon10 comes before hwmon2.
    std::sort(entries.begin(), entries.end());
    return entries;
}
