/*
 * Answers a handshake request with the pool's ephemeral key, its encrypted static key and an
 * encrypted certificate, in that order. Each step changes the shared symmetric state, so the order
 * must match the miner's or its decryption fails. transport() splits that state and is meaningful
 * only after respond() has returned a reply.
 */
#include "support/noise_responder.h"

#include <algorithm>

#include "support/schnorr_signer.h"

using namespace sv2;

NoiseResponder::NoiseResponder(const PoolIdentity& identity, const RandomBytes& random)
    : _identity(identity), _random(random) {}

std::optional<std::vector<uint8_t>> NoiseResponder::respond(ByteView request) {
    if (request.size() != handshake_request_size)
        return std::nullopt;
    EllSwift miner_ephemeral{};
    std::copy(request.begin(), request.end(), miner_ephemeral.begin());
    _symmetric.mix_hash(miner_ephemeral);
    // The request's payload is empty, but Noise still processes it as a step of the handshake.
    _symmetric.decrypt_and_hash({});

    const EllSwiftKey ephemeral = ellswift_create(_random);
    std::vector<uint8_t> reply(ephemeral.public_key.begin(), ephemeral.public_key.end());
    _symmetric.mix_hash(ephemeral.public_key);
    // Mixes in the first shared secret, so the static key below travels encrypted.
    _symmetric.mix_key(ellswift_shared_secret(miner_ephemeral, ephemeral.public_key, ephemeral.secret, false));

    const EllSwift static_key = ellswift_public_key(_identity.static_secret, _random);
    const std::vector<uint8_t> sealed_key = _symmetric.encrypt_and_hash(static_key);
    reply.insert(reply.end(), sealed_key.begin(), sealed_key.end());
    _symmetric.mix_key(ellswift_shared_secret(miner_ephemeral, static_key, _identity.static_secret, false));

    Certificate certificate;
    certificate.version = _identity.version;
    certificate.valid_from = _identity.valid_from;
    certificate.not_valid_after = _identity.not_valid_after;
    // The signature covers the decoded key, not its ElligatorSwift form, of which one key has
    // many.
    const Bytes32 message = certificate_message(certificate, ellswift_decode(static_key));
    certificate.signature = schnorr_sign(_identity.authority_secret, message, Bytes32{});
    if (_identity.alter_certificate)
        _identity.alter_certificate(certificate);
    // With 16-byte tags the reply adds up to 64 + (64 + 16) + (74 + 16) = 234 bytes.
    const std::vector<uint8_t> sealed_certificate = _symmetric.encrypt_and_hash(serialize_certificate(certificate));
    reply.insert(reply.end(), sealed_certificate.begin(), sealed_certificate.end());
    return reply;
}

NoiseTransport NoiseResponder::transport() const {
    auto [to_pool, from_pool] = _symmetric.split();
    return {from_pool, to_pool};
}
