#include "app/api_token.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_directory.h"

namespace {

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
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        std::string error;
        EXPECT_EQ(read_api_token(path, error), c.token) << c.contents;
        if (!c.token) {
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_EQ(error.find("two words"), std::string::npos) << "the token is never shown";
        }
    }
    std::string error;
    EXPECT_FALSE(read_api_token((directory.path() / "missing").string(), error));
    EXPECT_EQ(error, "Cannot read the API token file " + (directory.path() / "missing").string() + ".");
}

}  // namespace
