/*
 * Runs the initiator's half of the handshake as a small state machine. Construction makes the
 * ephemeral key and the request; receive gathers the fixed-size reply across any number of calls
 * and, once it is whole, finish works through it in wire order. Each step feeds the shared
 * symmetric state, so the order of hashing, key mixing and decrypting must match the pool's
 * exactly. The outcome is either a pair of transport ciphers or an error text.
 */
#include "sv2/noise_initiator.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>

namespace sv2 {

namespace {

constexpr size_t encrypted_key_size = 64 + mac_size;

std::string when(uint64_t unix_seconds) { return std::to_string(unix_seconds) + " (unix time)"; }

}  // namespace

NoiseInitiator::NoiseInitiator(const Bytes32& authority_key, const RandomBytes& random)
    : _authority_key(authority_key), _ephemeral(ellswift_create(random)) {
    _request.assign(_ephemeral.public_key.begin(), _ephemeral.public_key.end());
    _symmetric.mix_hash(_ephemeral.public_key);
    // No key yet: this only hashes the empty payload.
    const std::vector<uint8_t> payload = _symmetric.encrypt_and_hash({});
    _request.insert(_request.end(), payload.begin(), payload.end());
    assert(_request.size() == handshake_request_size);
}

size_t NoiseInitiator::receive(ByteView bytes, uint64_t now_unix) {
    if (_state != State::awaiting_reply)
        return 0;
    // Takes no more than the reply still lacks: with 200 bytes held and 50 arriving, 34 are taken
    // and 16 stay with the caller.
    const size_t taken = std::min(bytes.size(), handshake_reply_size - _reply.size());
    _reply.insert(_reply.end(), bytes.begin(), bytes.begin() + taken);
    if (_reply.size() == handshake_reply_size) {
        // This runs once: it leaves the state done or failed, and receive then takes nothing more.
        finish(now_unix);
        // Both key agreements are done: the ephemeral secret has served.
        OPENSSL_cleanse(_ephemeral.secret.data(), _ephemeral.secret.size());
    }
    return taken;
}

void NoiseInitiator::connection_closed() {
    if (_state == State::awaiting_reply)
        fail("the pool closed the connection after " + std::to_string(_reply.size()) + " of the " +
             std::to_string(handshake_reply_size) + " bytes of its handshake reply");
}

void NoiseInitiator::finish(uint64_t now_unix) {
    const ByteView reply(_reply);
    EllSwift pool_ephemeral{};
    std::copy_n(reply.begin(), pool_ephemeral.size(), pool_ephemeral.begin());
    // The hash is the associated data of the next decryption, so the pool's ephemeral key must be
    // in it first. The key mixed in below gives the symmetric state its first cipher.
    _symmetric.mix_hash(pool_ephemeral);
    _symmetric.mix_key(ellswift_shared_secret(pool_ephemeral, _ephemeral.public_key, _ephemeral.secret, true));

    const std::optional<std::vector<uint8_t>> static_key =
        _symmetric.decrypt_and_hash(reply.subspan(64, encrypted_key_size));
    if (!static_key)
        return fail("the pool's static key failed its authentication (a corrupted or forged handshake)");
    EllSwift pool_static{};
    std::copy(static_key->begin(), static_key->end(), pool_static.begin());
    // The second agreement uses the pool's static key, so opening the certificate below also shows
    // that the pool holds that key's secret.
    _symmetric.mix_key(ellswift_shared_secret(pool_static, _ephemeral.public_key, _ephemeral.secret, true));

    // What remains is 234 - 64 - 80 = 90 bytes, which open to the 74 of the wire form.
    const std::optional<std::vector<uint8_t>> certificate_bytes =
        _symmetric.decrypt_and_hash(reply.subspan(64 + encrypted_key_size));
    if (!certificate_bytes)
        return fail("the pool's certificate failed its authentication (a corrupted or forged handshake)");
    std::array<uint8_t, Certificate::wire_size> wire{};
    std::copy(certificate_bytes->begin(), certificate_bytes->end(), wire.begin());
    // Stored before it is checked, because the messages below quote its times; a refused
    // certificate therefore stays readable.
    _certificate = parse_certificate(wire);

    switch (check_certificate(_certificate, ellswift_decode(pool_static), _authority_key, now_unix)) {
    case CertificateVerdict::bad_signature:
        return fail("the pool's certificate is not signed by the authority key in its URL");
    case CertificateVerdict::not_yet_valid:
        return fail("the pool's certificate is valid only from " + when(_certificate.valid_from) + ", and it is " +
                    when(now_unix));
    case CertificateVerdict::expired:
        return fail("the pool's certificate expired at " + when(_certificate.not_valid_after) + ", and it is " +
                    when(now_unix));
    case CertificateVerdict::valid:
        break;
    }
    // The first cipher is initiator to responder, hence the miner's sending one. Swapped, neither
    // side could open the other's messages.
    auto [to_pool, from_pool] = _symmetric.split();
    _transport.emplace(NoiseTransport{to_pool, from_pool});
    _state = State::done;
}

void NoiseInitiator::fail(std::string why) {
    _state = State::failed;
    _error = std::move(why);
}

// The ciphers are handed out once: two copies counting separately would repeat nonces under the
// same key.
NoiseTransport NoiseInitiator::take_transport() {
    assert(_state == State::done && _transport);
    NoiseTransport transport = *_transport;
    _transport.reset();
    return transport;
}

}  // namespace sv2
