#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sv2/digests.h"

namespace sv2 {

constexpr size_t mac_size = 16;

// Noise's CipherState with ChaCha20-Poly1305: a key and a message counter,
// the counter written as 4 zero bytes and 8 little-endian bytes.
class CipherState {
public:
    explicit CipherState(const Bytes32& key) : _key(key) {}

    uint64_t nonce() const { return _nonce; }
    // ciphertext || 16-byte tag.
    std::vector<uint8_t> encrypt(ByteView associated_data, ByteView plaintext);
    // Nothing on a failed tag, and the counter stays where it was.
    std::optional<std::vector<uint8_t>> decrypt(ByteView associated_data, ByteView ciphertext);

private:
    std::array<uint8_t, 12> nonce_bytes() const;
    void advance();

    Bytes32 _key;
    uint64_t _nonce = 0;
};

}  // namespace sv2
