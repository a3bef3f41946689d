/*
 * Derives BIP 340 public keys and signs messages with OpenSSL big numbers. Signing adjusts the
 * secret to an even-y point, derives a nonce from it, adjusts that likewise, and returns r
 * followed by s. Equal inputs give equal signatures, as no randomness is drawn here.
 */
#include "support/schnorr_signer.h"

#include <algorithm>
#include <stdexcept>

#include "sv2/digests.h"

using namespace sv2;

namespace {

// n - d when the point d*G has an odd y, so the key stands for even y.
Bn even_y_scalar(const Secp256k1& curve, Bn d, Bytes32* x) {
    Point point = curve.multiply_generator(d.get());
    bool even = false;
    *x = curve.x_of(point.get(), &even);
    // n - d gives the mirrored point, with the same x and the other y parity, so the x already
    // stored stays right.
    if (!even)
        require_openssl(BN_sub(d.get(), curve.order(), d.get()) == 1);
    return d;
}

}  // namespace

Bytes32 schnorr_public_key(const Bytes32& secret) {
    const Secp256k1 curve;
    Point point = curve.multiply_generator(curve.from_bytes(secret.data()).get());
    return curve.x_of(point.get());
}

Signature schnorr_sign(const Bytes32& secret, std::span<const uint8_t> message, const Bytes32& aux_random) {
    const Secp256k1 curve;
    Bn d_prime = curve.from_bytes(secret.data());
    // Valid secrets run from 1 to n - 1; zero has no usable point.
    if (BN_is_zero(d_prime.get()) || BN_cmp(d_prime.get(), curve.order()) >= 0)
        throw std::invalid_argument("secret key out of range");
    Bytes32 public_key{};
    Bn d = even_y_scalar(curve, std::move(d_prime), &public_key);

    const Bytes32 d_bytes = curve.to_bytes(d.get());
    const Bytes32 aux_hash = tagged_hash("BIP0340/aux", {aux_random});
    Bytes32 masked{};
    for (size_t i = 0; i < 32; ++i)
        masked[i] = d_bytes[i] ^ aux_hash[i];
    const Bytes32 nonce_hash = tagged_hash("BIP0340/nonce", {masked, public_key, message});
    Bn k_prime = curve.from_bytes(nonce_hash.data());
    // A 256-bit hash can reach or exceed n, so it is reduced first.
    require_openssl(BN_nnmod(k_prime.get(), k_prime.get(), curve.order(), curve.ctx()) == 1);
    if (BN_is_zero(k_prime.get()))
        throw std::runtime_error("nonce is zero");
    Bytes32 r{};
    // s must use this adjusted k, the one that matches r.
    Bn k = even_y_scalar(curve, std::move(k_prime), &r);

    const Bytes32 challenge = tagged_hash("BIP0340/challenge", {r, public_key, message});
    Bn e = curve.from_bytes(challenge.data());
    Bn s = curve.number(0);
    // s = k + e*d mod n. With n = 7, e = 3, d = 4 and k = 5, the product 12 becomes 5, and 5 + 5
    // becomes 3.
    require_openssl(BN_mod_mul(s.get(), e.get(), d.get(), curve.order(), curve.ctx()) == 1);
    require_openssl(BN_mod_add(s.get(), s.get(), k.get(), curve.order(), curve.ctx()) == 1);
    Signature signature{};
    std::copy(r.begin(), r.end(), signature.begin());
    const Bytes32 s_bytes = curve.to_bytes(s.get());
    std::copy(s_bytes.begin(), s_bytes.end(), signature.begin() + 32);
    return signature;
}
