#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "sv2/ellswift.h"
#include "sv2/noise_certificate.h"
#include "sv2/noise_initiator.h"

// The pool's side of the Noise NX handshake, for tests: a static key, and a
// certificate over it signed by an authority key.
struct PoolIdentity {
    sv2::Bytes32 static_secret{};
    sv2::Bytes32 authority_secret{};
    uint16_t version = 0;
    uint32_t valid_from = 0;
    uint32_t not_valid_after = 0;
    // Applied to the certificate after it is signed, to forge one.
    std::function<void(sv2::Certificate&)> alter_certificate;
};

class NoiseResponder {
public:
    NoiseResponder(const PoolIdentity& identity, const sv2::RandomBytes& random);

    // The 234-byte reply to the miner's 64-byte request; nothing for a
    // request of another size.
    std::optional<std::vector<uint8_t>> respond(sv2::ByteView request);
    // Sending is the pool's, so the ciphers are the other way round.
    sv2::NoiseTransport transport() const;

private:
    PoolIdentity _identity;
    sv2::RandomBytes _random;
    sv2::NoiseSymmetricState _symmetric;
};
