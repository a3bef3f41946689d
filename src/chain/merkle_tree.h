#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Merkle trees over transaction ids (internal byte order), for a block whose
// first transaction is the one that changes: the rest of the tree is folded
// once into a branch, so a new coinbase costs one hash per level.
using Hash256 = std::array<uint8_t, 32>;

// The sibling hashes on the path from the first leaf to the root, given the
// ids of every transaction after the first.
std::vector<Hash256> merkle_branch_for_first(const std::vector<Hash256>& other_txids);

Hash256 merkle_root_from_branch(const Hash256& first_txid, const std::vector<Hash256>& branch);
