/*
 * Appends one text line per found block to a file and reports success only after flushing it to
 * the disk. Each append opens the file afresh, so the object holds nothing but a path. Without a
 * folder, append does nothing and returns the empty text that means success.
 */
#include "node/found_block_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/durable_file.h"
#include "base/log_text.h"
#include "base/unique_fd.h"

namespace {

std::string utc_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

std::string found_block_line(const FoundBlock& block, std::chrono::system_clock::time_point found_at) {
    return utc_text(found_at) + " " + std::to_string(block.height) + " " + block.hash_text + " " + block.hex;
}

FoundBlockLog::FoundBlockLog(std::optional<std::filesystem::path> folder) {
    if (folder)
        _path = *folder / file_name;
}

std::string FoundBlockLog::append(const FoundBlock& block, std::chrono::system_clock::time_point found_at) const {
    if (!_path)
        return {};
    const std::string shown = quoted_excerpt(_path->string(), 256);
    bool created = true;
    // O_EXCL succeeds only when this call creates the file, so an EEXIST failure marks an existing
    // one, which is reopened below.
    UniqueFd fd(open(_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) {
        created = false;
        fd = UniqueFd(open(_path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    }
    if (fd.get() < 0)
        return "Cannot open " + shown + ": " + std::strerror(errno);
    if (!write_all(fd.get(), found_block_line(block, found_at) + "\n") || fsync(fd.get()) != 0)
        return "Cannot write block " + block.hash_text + " to " + shown + ": " + std::strerror(errno);
    // fsync on a file need not save its directory entry, so a new file's name could be lost in a
    // crash.
    if (created && !sync_folder(_path->parent_path()))
        return "Cannot flush the folder of " + shown + ": " + std::strerror(errno);
    return {};
}
