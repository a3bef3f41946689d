/*
 * Wraps OpenSSL's big numbers and curve points in owning types, with arithmetic modulo the field
 * prime. Results are newly allocated and the operands are left alone, so calls can be nested. A
 * mathematical "no" (no square root, no point with this x) comes back as an empty result, while a
 * failed OpenSSL call ends the process.
 */
#include "sv2/secp256k1_math.h"

#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>

namespace sv2 {

void require_openssl(bool succeeded) {
    if (!succeeded) {
        std::fputs("OpenSSL failed in the secp256k1 arithmetic (out of memory?)\n", stderr);
        std::abort();
    }
}

namespace {

Bn new_number() {
    Bn number(BN_new());
    require_openssl(number != nullptr);
    return number;
}

}  // namespace

Secp256k1::Secp256k1()
    : _group(EC_GROUP_new_by_curve_name(NID_secp256k1)),
      _ctx(BN_CTX_new()),
      _p(new_number()),
      _order(new_number()),
      _sqrt_exponent(new_number()) {
    // Checked before the first use of either pointer; the initialisers above only allocate.
    require_openssl(_group != nullptr && _ctx != nullptr);
    require_openssl(EC_GROUP_get_curve(_group, _p.get(), nullptr, nullptr, _ctx) == 1);
    require_openssl(EC_GROUP_get_order(_group, _order.get(), _ctx) == 1);
    // (p + 1) / 4: p is 3 mod 4, so this power is a square root.
    require_openssl(BN_add(_sqrt_exponent.get(), _p.get(), BN_value_one()) == 1);
    // p + 1 is a multiple of 4, so the shift loses nothing. With 7 in place of p the exponent is
    // 2, and 2^2 = 4 is a root of 2, since 16 mod 7 = 2.
    require_openssl(BN_rshift(_sqrt_exponent.get(), _sqrt_exponent.get(), 2) == 1);
}

// These two are raw pointers and need freeing here; the numbers free themselves.
Secp256k1::~Secp256k1() {
    BN_CTX_free(_ctx);
    EC_GROUP_free(_group);
}

Bn Secp256k1::number(unsigned long value) const {
    Bn result = new_number();
    require_openssl(BN_set_word(result.get(), value) == 1);
    return result;
}

// The value may be p or more, which lets callers refuse such input instead of silently reducing
// it.
Bn Secp256k1::from_bytes(const uint8_t* big_endian) const {
    Bn result(BN_bin2bn(big_endian, 32, nullptr));
    require_openssl(result != nullptr);
    return result;
}

Bn Secp256k1::mod_p(const uint8_t* big_endian) const {
    Bn result = from_bytes(big_endian);
    require_openssl(BN_nnmod(result.get(), result.get(), p(), _ctx) == 1);
    return result;
}

Bytes32 Secp256k1::to_bytes(const BIGNUM* value) const {
    Bytes32 out{};
    // Pads with leading zeros, so 1 becomes 31 zero bytes and 01. A value too big for 32 bytes
    // aborts.
    require_openssl(BN_bn2binpad(value, out.data(), 32) == 32);
    return out;
}

Bn Secp256k1::add(const BIGNUM* a, const BIGNUM* b) const {
    Bn result = new_number();
    require_openssl(BN_mod_add(result.get(), a, b, p(), _ctx) == 1);
    return result;
}

Bn Secp256k1::sub(const BIGNUM* a, const BIGNUM* b) const {
    Bn result = new_number();
    // The result is never negative: 2 - 5 gives p - 3.
    require_openssl(BN_mod_sub(result.get(), a, b, p(), _ctx) == 1);
    return result;
}

Bn Secp256k1::mul(const BIGNUM* a, const BIGNUM* b) const {
    Bn result = new_number();
    require_openssl(BN_mod_mul(result.get(), a, b, p(), _ctx) == 1);
    return result;
}

Bn Secp256k1::neg(const BIGNUM* a) const {
    Bn zero = number(0);
    return sub(zero.get(), a);
}

Bn Secp256k1::div(const BIGNUM* a, const BIGNUM* b) const {
    Bn inverse = new_number();
    // Zero has no inverse, so b = 0 ends in an abort here.
    require_openssl(BN_mod_inverse(inverse.get(), b, p(), _ctx) != nullptr);
    return mul(a, inverse.get());
}

std::optional<Bn> Secp256k1::sqrt(const BIGNUM* a) const {
    Bn root = new_number();
    require_openssl(BN_mod_exp(root.get(), a, _sqrt_exponent.get(), p(), _ctx) == 1);
    Bn square = mul(root.get(), root.get());
    Bn reduced = new_number();
    require_openssl(BN_nnmod(reduced.get(), a, p(), _ctx) == 1);
    // The power yields a number for a non-square too, so squaring it back is the test. Modulo 7, a
    // = 3 gives 3^2 = 2, whose square 4 is not 3. Comparing with a reduced copy allows for an a
    // outside 0 to p - 1.
    if (BN_cmp(square.get(), reduced.get()) != 0)
        return std::nullopt;
    return root;
}

Point Secp256k1::new_point() const {
    Point point(EC_POINT_new(_group));
    require_openssl(point != nullptr);
    return point;
}

Point Secp256k1::lift_x(const BIGNUM* x) const {
    if (BN_is_negative(x) || BN_cmp(x, p()) >= 0)
        return nullptr;
    // The curve is y^2 = x^3 + 7.
    Bn seven = number(7);
    Bn cube = mul(mul(x, x).get(), x);
    std::optional<Bn> y = sqrt(add(cube.get(), seven.get()).get());
    if (!y)
        return nullptr;
    // The other root is p - y, and as p is odd, negating an odd y gives the even one.
    if (BN_is_odd(y->get()))
        *y = neg(y->get());
    Point point = new_point();
    require_openssl(EC_POINT_set_affine_coordinates(_group, point.get(), x, y->get(), _ctx) == 1);
    return point;
}

Point Secp256k1::multiply(const EC_POINT* point, const BIGNUM* scalar) const {
    Point result = new_point();
    // The null in the generator's place leaves only point times scalar.
    require_openssl(EC_POINT_mul(_group, result.get(), nullptr, point, scalar, _ctx) == 1);
    return result;
}

Point Secp256k1::multiply_generator(const BIGNUM* scalar) const {
    Point result = new_point();
    require_openssl(EC_POINT_mul(_group, result.get(), scalar, nullptr, nullptr, _ctx) == 1);
    return result;
}

Bytes32 Secp256k1::x_of(const EC_POINT* point, bool* y_is_even) const {
    Bn x = new_number();
    Bn y = new_number();
    // Fails, and so aborts, for the point at infinity; callers must rule it out first.
    require_openssl(EC_POINT_get_affine_coordinates(_group, point, x.get(), y.get(), _ctx) == 1);
    if (y_is_even)
        *y_is_even = !BN_is_odd(y.get());
    return to_bytes(x.get());
}

}  // namespace sv2
