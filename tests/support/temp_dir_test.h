#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// Files in a fresh directory, removed with it.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/palvoren-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }

    // miner.json in the directory, holding the text, with this mode.
    std::string write(const std::string& text, mode_t mode = 0600) {
        const std::string path = _dir + "/miner.json";
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    std::string _dir;
};
