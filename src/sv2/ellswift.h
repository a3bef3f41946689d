#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "sv2/secp256k1_math.h"

namespace sv2 {

// BIP 324's ElligatorSwift: a 64-byte encoding u || t of a curve x
// coordinate that looks like uniform random bytes.
using EllSwift = std::array<uint8_t, 64>;

// Fills the span with random bytes; passed in so a test can fix them.
using RandomBytes = std::function<void(std::span<uint8_t>)>;
// OpenSSL's generator.
void system_random_bytes(std::span<uint8_t> out);

// XSwiftEC: the x coordinate that an encoding (u, t) stands for. Every
// 64-byte string decodes.
Bytes32 ellswift_decode(const EllSwift& encoding);
// XSwiftECInv: the t (case 0..7) with XSwiftEC(u, t) = x, if there is one.
std::optional<Bytes32> xswiftec_inv(const Bytes32& x, const Bytes32& u, unsigned which_case);
// XElligatorSwift: an encoding of x, u and the case drawn from random.
EllSwift ellswift_encode(const Bytes32& x, const RandomBytes& random);

struct EllSwiftKey {
    Bytes32 secret;
    EllSwift public_key;
};
// A fresh secret key in 1..n-1 and its public key's encoding.
EllSwiftKey ellswift_create(const RandomBytes& random);
// The public key encoding of a given secret (a test's fixed static key).
EllSwift ellswift_public_key(const Bytes32& secret, const RandomBytes& random);

// x(secret * lift_x(decode(theirs))).
Bytes32 ellswift_ecdh_xonly(const EllSwift& theirs, const Bytes32& secret);
// BIP 324's v2_ecdh: the x-only ECDH result hashed with both encodings, the
// initiator's first.
Bytes32 ellswift_shared_secret(const EllSwift& theirs, const EllSwift& ours, const Bytes32& secret, bool initiating);

}  // namespace sv2
