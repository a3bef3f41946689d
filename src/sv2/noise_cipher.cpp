/*
 * Seals and opens messages with ChaCha20-Poly1305, using a fresh OpenSSL context for each message
 * and the counter as its nonce. The counter moves on after each sealed message and each one that
 * opens, so two ends stay in step only if messages are opened in the order they were sealed.
 */
#include "sv2/noise_cipher.h"

#include <openssl/evp.h>

#include <cassert>
#include <limits>
#include <memory>

namespace sv2 {

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

CipherContext new_context() {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    require_openssl(ctx != nullptr);
    return ctx;
}

// OpenSSL takes lengths as int, so a size has to fit in one before it is narrowed.
int checked_size(size_t size) {
    assert(size <= size_t(std::numeric_limits<int>::max()));
    return static_cast<int>(size);
}

}  // namespace

std::array<uint8_t, 12> CipherState::nonce_bytes() const {
    std::array<uint8_t, 12> out{};
    // Counter 258 (0x0102) gives four zero bytes, then 02 01, then six zero bytes.
    for (int i = 0; i < 8; ++i)
        out[4 + i] = uint8_t(_nonce >> (8 * i));
    return out;
}

void CipherState::advance() {
    // 2^64 - 1 is reserved by Noise; no connection lives that long.
    assert(_nonce < std::numeric_limits<uint64_t>::max() - 1);
    ++_nonce;
}

std::vector<uint8_t> CipherState::encrypt(ByteView associated_data, ByteView plaintext) {
    const std::array<uint8_t, 12> nonce = nonce_bytes();
    CipherContext ctx = new_context();
    std::vector<uint8_t> out(plaintext.size() + mac_size);
    int length = 0;
    require_openssl(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, _key.data(), nonce.data()) == 1);
    // A null output marks the input as associated data: covered by the tag but not encrypted. It
    // has to go in before the text.
    if (!associated_data.empty())
        require_openssl(EVP_EncryptUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                                          checked_size(associated_data.size())) == 1);
    if (!plaintext.empty())
        require_openssl(
            EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), checked_size(plaintext.size())) == 1);
    // This adds no bytes but completes the tag, which can be read only afterwards.
    require_openssl(EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &length) == 1);
    require_openssl(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(mac_size),
                                        out.data() + plaintext.size()) == 1);
    advance();
    return out;
}

std::optional<std::vector<uint8_t>> CipherState::decrypt(ByteView associated_data, ByteView ciphertext) {
    // Too short to hold a tag; the subtraction below would wrap around. Exactly 16 bytes is a
    // valid empty message.
    if (ciphertext.size() < mac_size)
        return std::nullopt;
    const size_t plain_size = ciphertext.size() - mac_size;
    const std::array<uint8_t, 12> nonce = nonce_bytes();
    CipherContext ctx = new_context();
    std::vector<uint8_t> out(plain_size);
    int length = 0;
    require_openssl(EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, _key.data(), nonce.data()) == 1);
    if (!associated_data.empty())
        require_openssl(EVP_DecryptUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                                          checked_size(associated_data.size())) == 1);
    if (plain_size > 0)
        require_openssl(
            EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(), checked_size(plain_size)) == 1);
    // The expected tag must be set before the final call, which compares it. The cast only
    // satisfies the void* parameter.
    require_openssl(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(mac_size),
                                        const_cast<uint8_t*>(ciphertext.data() + plain_size)) == 1);
    // Until this succeeds the bytes in out are unauthenticated, so on a mismatch they are dropped.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + plain_size, &length) != 1)
        return std::nullopt;
    advance();
    return out;
}

}  // namespace sv2
