/*
 * Encodes secp256k1 x coordinates as 64-byte strings and derives a shared secret from two of them.
 * For a key, ellswift_create draws the secret, the generator is multiplied by it, and
 * ellswift_encode draws u until xswiftec_inv finds a matching t. For the secret, the peer's
 * encoding is decoded by xswiftec, multiplied by our secret and hashed with both encodings.
 * Randomness comes in through the caller's function, and each operation sets up its own curve
 * object.
 */
#include "sv2/ellswift.h"

#include <openssl/rand.h>

#include <cassert>

#include "sv2/digests.h"

namespace sv2 {

namespace {

// sqrt(-3) mod p, the root that is itself a square.
constexpr Bytes32 minus_three_root = {
    0x0a, 0x2d, 0x2b, 0xa9, 0x35, 0x07, 0xf1, 0xdf, 0x23, 0x37, 0x70, 0xc2, 0xa7, 0x97, 0x96, 0x2c,
    0xc6, 0x1f, 0x6d, 0x15, 0xda, 0x14, 0xec, 0xd4, 0x7d, 0x8d, 0x27, 0xae, 0x1c, 0xd5, 0xf8, 0x52};

// The curve is y^2 = x^3 + 7, so x belongs to a point exactly when the right side is a square.
bool x_on_curve(const Secp256k1& curve, const BIGNUM* x) {
    Bn seven = curve.number(7);
    Bn cube = curve.mul(curve.mul(x, x).get(), x);
    return curve.is_square(curve.add(cube.get(), seven.get()).get());
}

Bn xswiftec(const Secp256k1& curve, Bn u, Bn t) {
    // Both u and t end up in divisors below (2t and c * u), so a zero is replaced by 1.
    if (BN_is_zero(u.get()))
        u = curve.number(1);
    if (BN_is_zero(t.get()))
        t = curve.number(1);
    Bn seven = curve.number(7);
    Bn u3_plus_7 = curve.add(curve.mul(curve.mul(u.get(), u.get()).get(), u.get()).get(), seven.get());
    Bn t2 = curve.mul(t.get(), t.get());
    // big_y equals (u^3 + 7 + t^2) / (2t * c * u), so a zero sum would make it zero, and it is a
    // divisor later. Doubling t turns the sum into -t^2 + 4t^2 = 3t^2, which is not zero.
    if (BN_is_zero(curve.add(u3_plus_7.get(), t2.get()).get())) {
        t = curve.add(t.get(), t.get());
        t2 = curve.mul(t.get(), t.get());
    }
    Bn c = curve.from_bytes(minus_three_root.data());
    Bn big_x = curve.div(curve.sub(u3_plus_7.get(), t2.get()).get(), curve.add(t.get(), t.get()).get());
    Bn big_y = curve.div(curve.add(big_x.get(), t.get()).get(), curve.mul(c.get(), u.get()).get());
    Bn two = curve.number(2);
    // At least one of the three candidates is on the curve for any u and t, which the final assert
    // relies on. The order is part of the encoding: several may be valid, and both peers must pick
    // the same one.
    Bn first = curve.add(u.get(), curve.mul(curve.number(4).get(), curve.mul(big_y.get(), big_y.get()).get()).get());
    if (x_on_curve(curve, first.get()))
        return first;
    Bn x_over_y = curve.div(big_x.get(), big_y.get());
    Bn second = curve.div(curve.sub(curve.neg(x_over_y.get()).get(), u.get()).get(), two.get());
    if (x_on_curve(curve, second.get()))
        return second;
    Bn third = curve.div(curve.sub(x_over_y.get(), u.get()).get(), two.get());
    assert(x_on_curve(curve, third.get()));
    return third;
}

Bn secret_number(const Secp256k1& curve, const Bytes32& secret) {
    Bn d = curve.from_bytes(secret.data());
    // The range 1..n-1 is the caller's duty; ellswift_create redraws until it holds.
    assert(!BN_is_zero(d.get()) && BN_cmp(d.get(), curve.order()) < 0);
    return d;
}

}  // namespace

void system_random_bytes(std::span<uint8_t> out) {
    require_openssl(RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1);
}

Bytes32 ellswift_decode(const EllSwift& encoding) {
    const Secp256k1 curve;
    // Halves of p or more are reduced first, so they decode too.
    return curve.to_bytes(xswiftec(curve, curve.mod_p(encoding.data()), curve.mod_p(encoding.data() + 32)).get());
}

// Solves xswiftec backwards for one of up to eight t values; x must be on the curve. Bit 1 of
// which_case picks the candidate formula that should yield x, bits 0 and 2 pick among its roots.
// Having no solution is a normal result.
std::optional<Bytes32> xswiftec_inv(const Bytes32& x_bytes, const Bytes32& u_bytes, unsigned which_case) {
    assert(which_case < 8);
    const Secp256k1 curve;
    Bn x = curve.mod_p(x_bytes.data());
    Bn u = curve.mod_p(u_bytes.data());
    Bn seven = curve.number(7);
    Bn two = curve.number(2);
    Bn u2 = curve.mul(u.get(), u.get());
    Bn u3_plus_7 = curve.add(curve.mul(u2.get(), u.get()).get(), seven.get());
    Bn s;
    Bn v;
    if ((which_case & 2) == 0) {
        // The decoder's second and third candidates add up to -u, so -x - u is the other one. If
        // both were on the curve, the first would be as well, and decoding would return that
        // instead of x.
        if (x_on_curve(curve, curve.sub(curve.neg(x.get()).get(), u.get()).get()))
            return std::nullopt;
        v = curve.add(x.get(), curve.number(0).get());
        Bn denominator = curve.add(curve.add(u2.get(), curve.mul(u.get(), v.get()).get()).get(),
                                   curve.mul(v.get(), v.get()).get());
        s = curve.neg(curve.div(u3_plus_7.get(), denominator.get()).get());
    } else {
        // Here x is the first candidate, u + 4 * big_y^2, so s is 4 * big_y^2. Zero cannot come
        // from the decoder and could not be divided by below.
        s = curve.sub(x.get(), u.get());
        if (BN_is_zero(s.get()))
            return std::nullopt;
        Bn inner = curve.add(curve.mul(curve.number(4).get(), u3_plus_7.get()).get(),
                             curve.mul(curve.mul(curve.number(3).get(), u2.get()).get(), s.get()).get());
        std::optional<Bn> r = curve.sqrt(curve.neg(curve.mul(s.get(), inner.get()).get()).get());
        // With r = 0 the even and odd cases give the same t; refusing the odd one keeps it from
        // counting twice.
        if (!r || ((which_case & 1) == 1 && BN_is_zero(r->get())))
            return std::nullopt;
        v = curve.div(curve.sub(curve.div(r->get(), s.get()).get(), u.get()).get(), two.get());
    }
    std::optional<Bn> w = curve.sqrt(s.get());
    if (!w)
        return std::nullopt;
    Bn c = curve.from_bytes(minus_three_root.data());
    Bn one = curve.number(1);
    const bool plus_c = (which_case & 1) == 1;
    Bn half = curve.div(curve.mul(u.get(), (plus_c ? curve.add(one.get(), c.get()) : curve.sub(one.get(), c.get())).get()).get(),
                        two.get());
    Bn t = curve.mul(w->get(), curve.add(half.get(), v.get()).get());
    // sqrt gives one root, and the sign supplies the other: 0 and 4 differ only in sign, as do 1
    // and 5. Bit 1 is masked out, so case 7 is treated as 5 and negated.
    const unsigned sign_case = which_case & 5;
    if (sign_case == 0 || sign_case == 5)
        t = curve.neg(t.get());
    return curve.to_bytes(t.get());
}

EllSwift ellswift_encode(const Bytes32& x, const RandomBytes& random) {
    for (;;) {
        // 32 bytes for u and one for the case, of which the low three bits count: 0x2d gives case
        // 5. A failed attempt redraws both.
        std::array<uint8_t, 33> draw{};
        random(draw);
        Bytes32 u{};
        std::copy(draw.begin(), draw.begin() + 32, u.begin());
        const Secp256k1 curve;
        // The decoder would read u = 0 as 1, and a t solved for 0 would not lead back to x.
        if (BN_is_zero(curve.mod_p(u.data()).get()))
            continue;
        if (std::optional<Bytes32> t = xswiftec_inv(x, u, draw[32] & 7)) {
            EllSwift out{};
            // u goes out as drawn, not reduced, so the full range of byte strings stays possible.
            std::copy(u.begin(), u.end(), out.begin());
            std::copy(t->begin(), t->end(), out.begin() + 32);
            return out;
        }
    }
}

EllSwift ellswift_public_key(const Bytes32& secret, const RandomBytes& random) {
    const Secp256k1 curve;
    // Only x is encoded, so the sign of y is lost. The encoding depends on random too: one secret
    // has many.
    Point public_point = curve.multiply_generator(secret_number(curve, secret).get());
    return ellswift_encode(curve.x_of(public_point.get()), random);
}

EllSwiftKey ellswift_create(const RandomBytes& random) {
    const Secp256k1 curve;
    EllSwiftKey key{};
    // Redrawing, rather than reducing modulo n, keeps every valid secret equally likely.
    for (;;) {
        random(key.secret);
        Bn d = curve.from_bytes(key.secret.data());
        if (!BN_is_zero(d.get()) && BN_cmp(d.get(), curve.order()) < 0)
            break;
    }
    // Draws come in this order: 32 bytes per secret attempt, then 33 per encoding attempt. A fixed
    // random source must follow it.
    key.public_key = ellswift_public_key(key.secret, random);
    return key;
}

Bytes32 ellswift_ecdh_xonly(const EllSwift& theirs, const Bytes32& secret) {
    const Secp256k1 curve;
    const Bytes32 x = ellswift_decode(theirs);
    // Either of the two points with this x will do: negating the point negates the product, whose
    // x stays the same.
    Point point = curve.lift_x(curve.from_bytes(x.data()).get());
    assert(point != nullptr);
    Point shared = curve.multiply(point.get(), secret_number(curve, secret).get());
    return curve.x_of(shared.get());
}

Bytes32 ellswift_shared_secret(const EllSwift& theirs, const EllSwift& ours, const Bytes32& secret, bool initiating) {
    const Bytes32 x = ellswift_ecdh_xonly(theirs, secret);
    // Ordered by role, not by owner, so both sides hash the same bytes. ours must be the very
    // encoding that was sent, since encoding the key again gives other bytes.
    const EllSwift& first = initiating ? ours : theirs;
    const EllSwift& second = initiating ? theirs : ours;
    return tagged_hash("bip324_ellswift_xonly_ecdh", {first, second, x});
}

}  // namespace sv2
