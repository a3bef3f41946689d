#include "support/noise_responder.h"

#include <algorithm>

#include "support/schnorr_signer.h"

using namespace sv2;

NoiseResponder::NoiseResponder(const PoolIdentity& identity, const RandomBytes& random)
    : identity_(identity), random_(random) {}

std::optional<std::vector<uint8_t>> NoiseResponder::respond(ByteView request) {
    if (request.size() != handshake_request_size)
        return std::nullopt;
    EllSwift miner_ephemeral{};
    std::copy(request.begin(), request.end(), miner_ephemeral.begin());
    symmetric_.mix_hash(miner_ephemeral);
    symmetric_.decrypt_and_hash({});

    const EllSwiftKey ephemeral = ellswift_create(random_);
    std::vector<uint8_t> reply(ephemeral.public_key.begin(), ephemeral.public_key.end());
    symmetric_.mix_hash(ephemeral.public_key);
    symmetric_.mix_key(ellswift_shared_secret(miner_ephemeral, ephemeral.public_key, ephemeral.secret, false));

    const EllSwift static_key = ellswift_public_key(identity_.static_secret, random_);
    const std::vector<uint8_t> sealed_key = symmetric_.encrypt_and_hash(static_key);
    reply.insert(reply.end(), sealed_key.begin(), sealed_key.end());
    symmetric_.mix_key(ellswift_shared_secret(miner_ephemeral, static_key, identity_.static_secret, false));

    Certificate certificate;
    certificate.version = identity_.version;
    certificate.valid_from = identity_.valid_from;
    certificate.not_valid_after = identity_.not_valid_after;
    const Bytes32 message = certificate_message(certificate, ellswift_decode(static_key));
    certificate.signature = schnorr_sign(identity_.authority_secret, message, Bytes32{});
    if (identity_.alter_certificate)
        identity_.alter_certificate(certificate);
    const std::vector<uint8_t> sealed_certificate = symmetric_.encrypt_and_hash(serialize_certificate(certificate));
    reply.insert(reply.end(), sealed_certificate.begin(), sealed_certificate.end());
    return reply;
}

NoiseTransport NoiseResponder::transport() const {
    auto [to_pool, from_pool] = symmetric_.split();
    return {from_pool, to_pool};
}
