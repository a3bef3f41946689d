#include "node/found_block_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

FoundBlock block(uint32_t height, const std::string& hash_text, const std::string& hex) {
    FoundBlock found;
    found.height = height;
    found.hash_text = hash_text;
    found.hex = hex;
    return found;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class FoundBlockLogTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/palvoren-found-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override { fs::remove_all(_dir); }

    fs::path _dir;
};

// 2026-12-16 16:50:07 UTC.
const std::chrono::system_clock::time_point found_at = std::chrono::system_clock::from_time_t(1797439807);

TEST(FoundBlockLine, TimeHeightHashAndHex) {
    EXPECT_EQ(found_block_line(block(201, "00ab", "0100cafe"), found_at), "2026-12-16T16:50:07Z 201 00ab 0100cafe");
}

TEST_F(FoundBlockLogTest, EveryBlockIsAppendedToAPrivateFile) {
    const FoundBlockLog log(_dir);
    EXPECT_EQ(log.append(block(201, "00ab", "0100cafe"), found_at), "");
    EXPECT_EQ(log.append(block(202, "00cd", "0200beef"), found_at + std::chrono::seconds(3)), "");
    const fs::path path = _dir / "found-blocks.txt";
    EXPECT_EQ(contents(path), "2026-12-16T16:50:07Z 201 00ab 0100cafe\n2026-12-16T16:50:10Z 202 00cd 0200beef\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A later run adds to what earlier runs wrote.
    EXPECT_EQ(FoundBlockLog(_dir).append(block(203, "00ef", "03"), found_at), "");
    EXPECT_EQ(contents(path).substr(contents(path).rfind('\n', contents(path).size() - 2) + 1),
              "2026-12-16T16:50:07Z 203 00ef 03\n");
}

TEST_F(FoundBlockLogTest, NoFolderWritesNothingAndAFailureIsOneLine) {
    EXPECT_EQ(FoundBlockLog(std::nullopt).append(block(1, "aa", "bb"), found_at), "");
    EXPECT_EQ(FoundBlockLog(std::nullopt).path(), std::nullopt);

    const std::string problem = FoundBlockLog(_dir / "missing").append(block(1, "aa", "bb"), found_at);
    EXPECT_NE(problem.find("found-blocks.txt"), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
}

}  // namespace
