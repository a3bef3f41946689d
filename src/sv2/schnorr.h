#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sv2/secp256k1_math.h"

namespace sv2 {

using Signature = std::array<uint8_t, 64>;

// BIP 340 verification of a signature by an x-only public key over a
// message of any length.
bool schnorr_verify(const Bytes32& public_key, std::span<const uint8_t> message, const Signature& signature);

}  // namespace sv2
