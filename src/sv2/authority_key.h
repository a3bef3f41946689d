#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sv2/secp256k1_math.h"

namespace sv2 {

struct AuthorityKey {
    std::optional<Bytes32> key;
    // Empty when the key was read, otherwise one line on why not.
    std::string error;
};

// A pool's authority key as its URL path carries it: Base58Check of the
// version [1, 0] (a little-endian 1) and the 32-byte x-only key, which must
// be on the curve.
AuthorityKey parse_authority_key(std::string_view text);

}  // namespace sv2
