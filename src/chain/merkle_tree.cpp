#include "chain/merkle_tree.h"

#include <cstring>

#include "crypto/sha256.h"

namespace {

Hash256 hash_pair(const Hash256& left, const Hash256& right) {
    uint8_t both[64];
    std::memcpy(both, left.data(), 32);
    std::memcpy(both + 32, right.data(), 32);
    Hash256 out;
    sha256_double(both, 64, out.data());
    return out;
}

}  // namespace

std::vector<Hash256> merkle_branch_for_first(const std::vector<Hash256>& other_txids) {
    // Level by level, without the first leaf's own line (it is not known yet):
    // each level's first entry is the sibling of the path.
    std::vector<Hash256> branch;
    std::vector<Hash256> level = other_txids;
    while (!level.empty()) {
        branch.push_back(level[0]);
        // With the path's node in front, the rest pair up from index 1; an odd
        // count pairs the last entry with itself.
        std::vector<Hash256> next;
        for (size_t i = 1; i < level.size(); i += 2)
            next.push_back(hash_pair(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
        level = std::move(next);
    }
    return branch;
}

Hash256 merkle_root_from_branch(const Hash256& first_txid, const std::vector<Hash256>& branch) {
    Hash256 node = first_txid;
    for (const Hash256& sibling : branch)
        node = hash_pair(node, sibling);
    return node;
}
