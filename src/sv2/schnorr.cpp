/*
 * Checks a signature by recomputing the point R from s, the challenge and the public key, then
 * comparing its x with the signature's first half.
 */
#include "sv2/schnorr.h"

#include "sv2/digests.h"

namespace sv2 {

bool schnorr_verify(const Bytes32& public_key, std::span<const uint8_t> message, const Signature& signature) {
    const Secp256k1 curve;
    Point key_point = curve.lift_x(curve.from_bytes(public_key.data()).get());
    if (!key_point)
        return false;
    Bn r = curve.from_bytes(signature.data());
    Bn s = curve.from_bytes(signature.data() + 32);
    // Out-of-range values are refused, not reduced: otherwise s and s + n could both pass for one
    // message.
    if (BN_cmp(r.get(), curve.p()) >= 0 || BN_cmp(s.get(), curve.order()) >= 0)
        return false;
    const std::span<const uint8_t> r_bytes(signature.data(), 32);
    const Bytes32 challenge = tagged_hash("BIP0340/challenge", {r_bytes, public_key, message});
    Bn e = curve.from_bytes(challenge.data());
    require_openssl(BN_nnmod(e.get(), e.get(), curve.order(), curve.ctx()) == 1);
    // R = s*G - e*P, computed as s*G + (n - e)*P.
    Bn minus_e = curve.number(0);
    require_openssl(BN_mod_sub(minus_e.get(), minus_e.get(), e.get(), curve.order(), curve.ctx()) == 1);
    Point big_r = curve.new_point();
    require_openssl(EC_POINT_mul(curve.group(), big_r.get(), s.get(), key_point.get(), minus_e.get(), curve.ctx()) == 1);
    // The point at infinity has no affine coordinates, and x_of would abort on it.
    if (EC_POINT_is_at_infinity(curve.group(), big_r.get()) == 1)
        return false;
    bool y_is_even = false;
    const Bytes32 x = curve.x_of(big_r.get(), &y_is_even);
    // The signature carries only the x of R, so the even y is required separately.
    return y_is_even && std::equal(x.begin(), x.end(), signature.begin());
}

}  // namespace sv2
