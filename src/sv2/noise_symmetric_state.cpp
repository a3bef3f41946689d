/*
 * Carries the handshake's running hash and chaining key from step to step. Each key or payload is
 * bound to everything before it, because the hash serves as associated data and then absorbs the
 * ciphertext.
 */
#include "sv2/noise_symmetric_state.h"

#include <string_view>

namespace sv2 {

namespace {

constexpr std::string_view protocol_name = "Noise_NX_Secp256k1+EllSwift_ChaChaPoly_SHA256";

}  // namespace

NoiseSymmetricState::NoiseSymmetricState()
    : _chaining_key(sha256({reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size()})),
      _hash(_chaining_key) {
    // The name is longer than a hash, so it is hashed; then the (empty)
    // prologue is mixed in.
    mix_hash({});
}

// The new hash is SHA-256(old hash || data), so even empty data changes it.
void NoiseSymmetricState::mix_hash(ByteView data) {
    std::vector<uint8_t> joined(_hash.begin(), _hash.end());
    joined.insert(joined.end(), data.begin(), data.end());
    _hash = sha256(joined);
}

void NoiseSymmetricState::mix_key(ByteView input_key_material) {
    const auto [chaining_key, key] = hkdf2(_chaining_key, input_key_material);
    _chaining_key = chaining_key;
    // A new key brings a new cipher, whose counter starts again at zero.
    _cipher.emplace(key);
}

std::vector<uint8_t> NoiseSymmetricState::encrypt_and_hash(ByteView plaintext) {
    // Before the first mix_key there is no cipher and the text passes through unchanged.
    std::vector<uint8_t> ciphertext =
        _cipher ? _cipher->encrypt(_hash, plaintext) : std::vector<uint8_t>(plaintext.begin(), plaintext.end());
    mix_hash(ciphertext);
    return ciphertext;
}

std::optional<std::vector<uint8_t>> NoiseSymmetricState::decrypt_and_hash(ByteView ciphertext) {
    std::optional<std::vector<uint8_t>> plaintext =
        _cipher ? _cipher->decrypt(_hash, ciphertext) : std::vector<uint8_t>(ciphertext.begin(), ciphertext.end());
    // After a failed tag the hash stays as it was.
    if (plaintext)
        mix_hash(ciphertext);
    return plaintext;
}

std::pair<CipherState, CipherState> NoiseSymmetricState::split() const {
    const auto [first, second] = hkdf2(_chaining_key, {});
    return {CipherState(first), CipherState(second)};
}

}  // namespace sv2
