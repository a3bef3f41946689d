#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "node/pending_blocks.h"

// found-blocks.txt in the state folder: every block the miner finds, one line
// each, "<UTC time> <height> <hash> <block hex>", so that a block survives
// whatever happens to the miner or the node and can be submitted by hand.
class FoundBlockLog {
public:
    static constexpr const char* file_name = "found-blocks.txt";

    // No folder: nothing is written.
    explicit FoundBlockLog(std::optional<std::filesystem::path> folder);

    // Appends the block's line and flushes it to the disk (and the folder's
    // entry when the file is new). Empty when written or when there is no
    // folder, else one line on what failed.
    std::string append(const FoundBlock& block, std::chrono::system_clock::time_point found_at) const;
    const std::optional<std::filesystem::path>& path() const { return _path; }

private:
    std::optional<std::filesystem::path> _path;
};

// The line for a block, without its line end.
std::string found_block_line(const FoundBlock& block, std::chrono::system_clock::time_point found_at);
