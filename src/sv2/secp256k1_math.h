#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace sv2 {

using Bytes32 = std::array<uint8_t, 32>;

struct BnFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Arithmetic modulo the secp256k1 field prime and the few curve operations
// the handshake needs, on OpenSSL's BIGNUM and EC_POINT. Nothing here is
// constant time: it handles public values, and the one secret multiplication
// (the ephemeral key) is OpenSSL's own. Holds its own BN_CTX, so one object
// per thread.
class Secp256k1 {
public:
    Secp256k1();
    ~Secp256k1();
    Secp256k1(const Secp256k1&) = delete;
    Secp256k1& operator=(const Secp256k1&) = delete;

    const BIGNUM* p() const { return _p.get(); }
    const BIGNUM* order() const { return _order.get(); }
    const EC_GROUP* group() const { return _group; }
    BN_CTX* ctx() const { return _ctx; }

    Bn number(unsigned long value) const;
    // A 32-byte big-endian integer as it stands, and reduced modulo p.
    Bn from_bytes(const uint8_t* big_endian) const;
    Bn mod_p(const uint8_t* big_endian) const;
    Bytes32 to_bytes(const BIGNUM* value) const;

    Bn add(const BIGNUM* a, const BIGNUM* b) const;
    Bn sub(const BIGNUM* a, const BIGNUM* b) const;
    Bn mul(const BIGNUM* a, const BIGNUM* b) const;
    Bn neg(const BIGNUM* a) const;
    // a / b; b must not be zero.
    Bn div(const BIGNUM* a, const BIGNUM* b) const;
    // a^((p+1)/4), the root that is itself a square, when a is a square.
    std::optional<Bn> sqrt(const BIGNUM* a) const;
    bool is_square(const BIGNUM* a) const { return sqrt(a).has_value(); }

    // The curve point with this x and an even y, when x is below p and on
    // the curve.
    Point lift_x(const BIGNUM* x) const;
    Point multiply(const EC_POINT* point, const BIGNUM* scalar) const;
    Point multiply_generator(const BIGNUM* scalar) const;
    // Affine x and whether y is even; the point must not be at infinity.
    Bytes32 x_of(const EC_POINT* point, bool* y_is_even = nullptr) const;
    Point new_point() const;

private:
    EC_GROUP* _group;
    BN_CTX* _ctx;
    Bn _p;
    Bn _order;
    Bn _sqrt_exponent;
};

// Aborts on an OpenSSL failure that only running out of memory can cause.
void require_openssl(bool succeeded);

}  // namespace sv2
