/*
 * Replaces a file by filling and syncing a temporary one, renaming it over the target and syncing
 * the folder. The order matters: a rename before the data is on disk could leave an empty or
 * partial file under the final name after a crash.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

bool write_all(int fd, std::string_view text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        // Interrupted before any byte was written, so the same range is tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += size_t(count);
    }
    return true;
}

bool sync_folder(const std::filesystem::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

bool replace_file_atomically(const std::filesystem::path& path, std::string_view text, std::string& error) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The mode given to open counts only when the file is created; fchmod also covers a leftover
    // temporary file.
    if (!file || ::fchmod(file.get(), 0600) != 0 || !write_all(file.get(), text) || ::fsync(file.get()) != 0) {
        // The message is built before the unlink, which may overwrite errno.
        error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    file.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path.string() + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // A bare name such as "state.json" has no parent path, and its entry lives in the current
    // folder.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The new file is already in place here, so false does not mean that the old content remains.
    if (!sync_folder(folder)) {
        error = "cannot sync " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
