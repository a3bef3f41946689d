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
    : authority_key_(authority_key), ephemeral_(ellswift_create(random)) {
    request_.assign(ephemeral_.public_key.begin(), ephemeral_.public_key.end());
    symmetric_.mix_hash(ephemeral_.public_key);
    // No key yet: this only hashes the empty payload.
    const std::vector<uint8_t> payload = symmetric_.encrypt_and_hash({});
    request_.insert(request_.end(), payload.begin(), payload.end());
    assert(request_.size() == handshake_request_size);
}

size_t NoiseInitiator::receive(ByteView bytes, uint64_t now_unix) {
    if (state_ != State::awaiting_reply)
        return 0;
    const size_t taken = std::min(bytes.size(), handshake_reply_size - reply_.size());
    reply_.insert(reply_.end(), bytes.begin(), bytes.begin() + taken);
    if (reply_.size() == handshake_reply_size) {
        finish(now_unix);
        // Both key agreements are done: the ephemeral secret has served.
        OPENSSL_cleanse(ephemeral_.secret.data(), ephemeral_.secret.size());
    }
    return taken;
}

void NoiseInitiator::connection_closed() {
    if (state_ == State::awaiting_reply)
        fail("the pool closed the connection after " + std::to_string(reply_.size()) + " of the " +
             std::to_string(handshake_reply_size) + " bytes of its handshake reply");
}

void NoiseInitiator::finish(uint64_t now_unix) {
    const ByteView reply(reply_);
    EllSwift pool_ephemeral{};
    std::copy_n(reply.begin(), pool_ephemeral.size(), pool_ephemeral.begin());
    symmetric_.mix_hash(pool_ephemeral);
    symmetric_.mix_key(ellswift_shared_secret(pool_ephemeral, ephemeral_.public_key, ephemeral_.secret, true));

    const std::optional<std::vector<uint8_t>> static_key =
        symmetric_.decrypt_and_hash(reply.subspan(64, encrypted_key_size));
    if (!static_key)
        return fail("the pool's static key failed its authentication (a corrupted or forged handshake)");
    EllSwift pool_static{};
    std::copy(static_key->begin(), static_key->end(), pool_static.begin());
    symmetric_.mix_key(ellswift_shared_secret(pool_static, ephemeral_.public_key, ephemeral_.secret, true));

    const std::optional<std::vector<uint8_t>> certificate_bytes =
        symmetric_.decrypt_and_hash(reply.subspan(64 + encrypted_key_size));
    if (!certificate_bytes)
        return fail("the pool's certificate failed its authentication (a corrupted or forged handshake)");
    std::array<uint8_t, Certificate::wire_size> wire{};
    std::copy(certificate_bytes->begin(), certificate_bytes->end(), wire.begin());
    certificate_ = parse_certificate(wire);

    switch (check_certificate(certificate_, ellswift_decode(pool_static), authority_key_, now_unix)) {
    case CertificateVerdict::bad_signature:
        return fail("the pool's certificate is not signed by the authority key in its URL");
    case CertificateVerdict::not_yet_valid:
        return fail("the pool's certificate is valid only from " + when(certificate_.valid_from) + ", and it is " +
                    when(now_unix));
    case CertificateVerdict::expired:
        return fail("the pool's certificate expired at " + when(certificate_.not_valid_after) + ", and it is " +
                    when(now_unix));
    case CertificateVerdict::valid:
        break;
    }
    auto [to_pool, from_pool] = symmetric_.split();
    transport_.emplace(NoiseTransport{to_pool, from_pool});
    state_ = State::done;
}

void NoiseInitiator::fail(std::string why) {
    state_ = State::failed;
    error_ = std::move(why);
}

NoiseTransport NoiseInitiator::take_transport() {
    assert(state_ == State::done && transport_);
    NoiseTransport transport = *transport_;
    transport_.reset();
    return transport;
}

}  // namespace sv2
