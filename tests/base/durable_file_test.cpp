/*
 * Exercises file replacement, raw descriptor writes and folder syncing on a real file system,
 * inside a temporary directory made for each test. The replacement goes through a neighbour named
 * with ".tmp", so the tests look for that name after success and after failure alike.
 */
#include "base/durable_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DurableFile, ReplacesTheWholeFileOwnerOnlyAndLeavesNoTemporary) {
    const TempDirectory directory;
    const fs::path path = directory.path() / "state.json";
    std::string error;
    ASSERT_TRUE(replace_file_atomically(path, std::string(100000, 'a'), error)) << error;
    // The second text is far shorter than the first, so any bytes left over from the old 100000
    // would show in the comparison.
    ASSERT_TRUE(replace_file_atomically(path, "short", error)) << error;
    EXPECT_EQ(read_file(path), "short");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    EXPECT_EQ(error, "");
}

// A write that cannot finish leaves the old file as it was, no temporary,
// and says which step failed.
TEST(DurableFile, FailureKeepsTheOldFileAndNamesTheStep) {
    const TempDirectory directory;
    const fs::path missing_folder = directory.path() / "gone" / "state.json";
    // The two cases fail at different steps: without its parent folder the temporary cannot be
    // created, while here it can be, but a file cannot be renamed over a folder. The second case
    // therefore also checks that the temporary is removed again.
    const fs::path taken_by_a_folder = directory.path() / "folder";
    fs::create_directory(taken_by_a_folder);
    fs::create_directory(taken_by_a_folder / "inside");
    const struct {
        fs::path path;
        std::string error_start;
    } cases[] = {
        {missing_folder, "cannot write " + missing_folder.string() + ".tmp: "},
        {taken_by_a_folder, "cannot replace " + taken_by_a_folder.string() + ": "},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(replace_file_atomically(c.path, "new", error)) << c.path;
        // Only the start is compared, which leaves the reason after the colon open.
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
        EXPECT_FALSE(fs::exists(c.path.string() + ".tmp")) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(taken_by_a_folder / "inside"));
}

TEST(DurableFile, WriteAllWritesEveryByteAndReportsAClosedDescriptor) {
    const TempDirectory directory;
    const fs::path path = directory.path() / "log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text(1 << 20, 'x');
    EXPECT_TRUE(write_all(fd, text));
    ::close(fd);
    EXPECT_EQ(read_file(path), text);
    // The descriptor number is closed by now, and read_file has closed its own stream, which may
    // have reused that number, so the write has to fail.
    EXPECT_FALSE(write_all(fd, "more"));
    EXPECT_TRUE(sync_folder(directory.path()));
    EXPECT_FALSE(sync_folder(directory.path() / "gone"));
}

}  // namespace
