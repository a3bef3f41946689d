/*
 * Checks that a coinbase txid and its merkle branch give the same root as a complete tree.
 * merkle_branch_for_first gets every txid but the first, and merkle_root_from_branch then folds
 * the first one in. The expected roots come from stored real blocks and from full_tree_root, which
 * hashes whole levels independently.
 */
#include "chain/merkle_tree.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "support/test_hex.h"

namespace {

Hash256 from_display(const std::string& hex) {
    const std::vector<uint8_t> bytes = bytes_from_hex(hex);
    Hash256 out;
    // Txids are displayed in the reverse of their hashing order. The text must be 64 digits, as
    // the copy writes every decoded byte into a 32-byte array.
    std::copy(bytes.rbegin(), bytes.rend(), out.begin());
    return out;
}

Hash256 numbered(uint8_t n) {
    Hash256 id{};
    id[0] = n;
    id[31] = uint8_t(0xa0 + n);
    return id;
}

// The whole tree, level by level, hashed with OpenSSL.
Hash256 full_tree_root(std::vector<Hash256> level) {
    while (level.size() > 1) {
        // A level of 3 becomes 4 by repeating its last node, which gives 2 parents and then the
        // root. The first level must not be empty, since level[0] is returned.
        if (level.size() % 2)
            level.push_back(level.back());
        std::vector<Hash256> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            uint8_t both[64], once[32];
            std::copy(level[i].begin(), level[i].end(), both);
            std::copy(level[i + 1].begin(), level[i + 1].end(), both + 32);
            SHA256(both, 64, once);
            Hash256 parent;
            SHA256(once, 32, parent.data());
            next.push_back(parent);
        }
        level = next;
    }
    return level[0];
}

TEST(MerkleTree, RealBlocksGiveTheirMerkleRoots) {
    std::ifstream file(PALVOREN_DATA_DIR "/blocks.json");
    const nlohmann::json blocks = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& block : blocks) {
        const auto& expected = block["expected"];
        std::vector<Hash256> others;
        for (size_t i = 1; i < expected["txids"].size(); ++i)
            others.push_back(from_display(expected["txids"][i]));
        const Hash256 first = from_display(expected["txids"][0]);
        EXPECT_EQ(merkle_root_from_branch(first, merkle_branch_for_first(others)),
                  from_display(expected["merkle_root"]))
            << block["name"];
        ++checked;
    }
    // Keeps the test from passing on an empty list of blocks.
    EXPECT_GE(checked, 3);
}

TEST(MerkleTree, AgreesWithTheFullTreeForEveryShape) {
    // Odd counts at any level duplicate the last node; 1 is the coinbase alone.
    for (uint8_t count = 1; count <= 17; ++count) {
        std::vector<Hash256> all;
        for (uint8_t n = 0; n < count; ++n)
            all.push_back(numbered(n));
        // The branch is built once, without the first leaf, and used again below after that leaf
        // changes.
        const std::vector<Hash256> others(all.begin() + 1, all.end());
        const std::vector<Hash256> branch = merkle_branch_for_first(others);
        EXPECT_EQ(merkle_root_from_branch(all[0], branch), full_tree_root(all)) << int(count) << " transactions";
        // The branch changes with the first leaf the way the root does.
        all[0] = numbered(200);
        EXPECT_EQ(merkle_root_from_branch(all[0], branch), full_tree_root(all)) << int(count) << " transactions";
    }
}

}  // namespace
