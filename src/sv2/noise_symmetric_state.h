#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "sv2/noise_cipher.h"

namespace sv2 {

// Noise's SymmetricState for Noise_NX_Secp256k1+EllSwift_ChaChaPoly_SHA256,
// initialised with the empty prologue: the chaining key, the handshake hash
// and, once a key is mixed in, the handshake cipher.
class NoiseSymmetricState {
public:
    NoiseSymmetricState();

    void mix_hash(ByteView data);
    void mix_key(ByteView input_key_material);
    std::vector<uint8_t> encrypt_and_hash(ByteView plaintext);
    std::optional<std::vector<uint8_t>> decrypt_and_hash(ByteView ciphertext);
    // The two transport ciphers: initiator to responder, then the other way.
    std::pair<CipherState, CipherState> split() const;

    const Bytes32& handshake_hash() const { return _hash; }

private:
    Bytes32 _chaining_key;
    Bytes32 _hash;
    std::optional<CipherState> _cipher;
};

}  // namespace sv2
