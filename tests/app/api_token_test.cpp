/*
 * Tests reading the API token from a file and checking an Authorization value against it. The file
 * tests write real files into a temporary directory and look at the token, the error text and the
 * warning; the bearer test needs no file and compares header strings with one known token.
 */
#include "app/api_token.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_directory.h"

namespace {

// Line endings and trailing spaces are dropped and later lines ignored, but a space inside the
// token, an empty first line or an oversized file yields no token.
TEST(ApiToken, TheFirstLineOfTheFile) {
    const TempDirectory directory;
    const struct {
        std::string contents;
        std::optional<std::string> token;
    } cases[] = {
        {"s3cret-Token_1\n", "s3cret-Token_1"},
        {"s3cret\r\n", "s3cret"},
        {"s3cret", "s3cret"},
        {"s3cret  \nsecond line\n", "s3cret"},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"two words\n", std::nullopt},
        {std::string(5000, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string path = (directory.path() / "token").string();
        // The temporary stream is closed at the end of this statement, so the contents are on file
        // before the read below.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        std::string error;
        const std::optional<ApiTokenFile> file = read_api_token(path, error);
        EXPECT_EQ(file ? std::optional(file->token) : std::nullopt, c.token) << c.contents;
        // A refusal must name the file, yet not quote what was in it.
        if (!c.token) {
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_EQ(error.find("two words"), std::string::npos) << "the token is never shown";
        }
    }
    std::string error;
    EXPECT_FALSE(read_api_token((directory.path() / "missing").string(), error));
    EXPECT_EQ(error, "Cannot read the API token file " + (directory.path() / "missing").string() +
                         ": No such file or directory.");
}

// Size and kind are checked on the open file before a byte is read; a token
// others can read is used, with one warning.
TEST(ApiToken, CheckedBeforeItIsRead) {
    const TempDirectory directory;
    const std::string path = (directory.path() / "token").string();
    std::string error;
    // Exactly the largest size allowed, with no newline, so all 4096 characters are token.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
    // Mode 0600 is set explicitly, so that the absence of a warning does not depend on the umask.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const std::optional<ApiTokenFile> largest = read_api_token(path, error);
    ASSERT_TRUE(largest) << error;
    EXPECT_EQ(largest->token.size(), 4096u);
    EXPECT_EQ(largest->warning, std::nullopt);

    // One more byte passes the limit even though it is only a newline: the file's size counts, not
    // the token's length.
    std::ofstream(path, std::ios::binary | std::ios::app) << "\n";
    EXPECT_FALSE(read_api_token(path, error)) << "4097 bytes";
    EXPECT_EQ(error, "The API token file " + path + " is not a regular file of at most 4096 bytes.");
    EXPECT_FALSE(read_api_token(directory.path().string(), error));
    EXPECT_FALSE(read_api_token("/dev/zero", error)) << "endless, and not a regular file";

    std::ofstream(path, std::ios::binary | std::ios::trunc) << "s3cret\n";
    // Rewriting the file kept its mode 0600, so the read bit for others has to be set here to
    // bring out the warning.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::optional<ApiTokenFile> shared = read_api_token(path, error);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->warning,
              "Warning: the API token file " + path + " can be read by every user; chmod o-r it.");
}

// Only the digest of the token is kept: a guess of the wrong length goes
// through the same hashing and the same fixed-size compare as one of the
// right length, and both fail alike.
TEST(BearerCheck, ComparedWholeAndExactly) {
    // The scheme's case, the single space and each character of the token must match; a trailing
    // space or a missing last letter fails.
    const BearerCheck check("s3cret");
    const struct {
        const char* header;
        bool matches;
    } cases[] = {
        {"Bearer s3cret", true},  {"Bearer s3cret ", false}, {"Bearer s3cre", false},
        {"Bearer s3creT", false}, {"bearer s3cret", false},  {"Basic s3cret", false},
        {"s3cret", false},        {"", false},               {"Bearer  s3cret", false},
        {"Bearer ", false},       {"Bearer", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check.matches(c.header), c.matches) << c.header;
    // The size of 32 bytes leaves no room for anything beside a SHA-256 sized digest.
    EXPECT_EQ(sizeof(BearerCheck), 32u) << "a digest, and no token text or length to compare early";
}

}  // namespace
