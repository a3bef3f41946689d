#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A failed self-test is reported by the assertion with the source line; both
// checks must stay where users and scripts expect them.
TEST(SelfTest, ChecksStayOnTheirLines) {
    std::ifstream source(PALVOREN_SOURCE_DIR "/src/main.cpp");
    ASSERT_TRUE(source.good());
    std::vector<std::string> lines(1);
    for (std::string line; std::getline(source, line);)
        lines.push_back(line);
    ASSERT_GT(lines.size(), 148u);
    EXPECT_EQ(lines[137],
              "    assert(h1.hash() == \"000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f\");");
    EXPECT_EQ(lines[148],
              "    assert(h2.hash() == \"8e347681059365e8d00f0903f1399d2bb92c3b4e9f28edb0aaa4def03c36e223\");");
}

}  // namespace
