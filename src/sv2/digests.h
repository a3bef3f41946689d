#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "sv2/secp256k1_math.h"

namespace sv2 {

using ByteView = std::span<const uint8_t>;

Bytes32 sha256(ByteView data);
// BIP 340's tagged hash: SHA-256(SHA-256(tag) || SHA-256(tag) || parts...).
Bytes32 tagged_hash(std::string_view tag, std::initializer_list<ByteView> parts);
// RFC 5869 with an empty info and two 32-byte outputs, as Noise's HKDF.
std::pair<Bytes32, Bytes32> hkdf2(const Bytes32& chaining_key, ByteView input_key_material);

}  // namespace sv2
