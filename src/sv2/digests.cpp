/*
 * Computes SHA-256, tagged hashes and a two-output HKDF through OpenSSL's EVP interface.
 * tagged_hash uses sha256 for its tag and then streams the parts through a context of its own,
 * while hkdf2 runs OpenSSL's KDF. Results of the OpenSSL steps that can fail go to
 * require_openssl, and no state outlives a call.
 */
#include "sv2/digests.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace sv2 {

namespace {

// Lets a unique_ptr own the C context, so leaving tagged_hash frees it.
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Bytes32 sha256(ByteView data) {
    Bytes32 out{};
    unsigned int length = 0;
    require_openssl(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) == 1);
    return out;
}

Bytes32 tagged_hash(std::string_view tag, std::initializer_list<ByteView> parts) {
    const Bytes32 tag_hash = sha256({reinterpret_cast<const uint8_t*>(tag.data()), tag.size()});
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    require_openssl(ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
    // Fed twice on purpose: two 32-byte hashes fill exactly one 64-byte SHA-256 block.
    require_openssl(EVP_DigestUpdate(ctx.get(), tag_hash.data(), tag_hash.size()) == 1);
    require_openssl(EVP_DigestUpdate(ctx.get(), tag_hash.data(), tag_hash.size()) == 1);
    // Parts are joined without lengths or separators, so "ab", "c" hashes like "a", "bc". Callers
    // need parts whose sizes are fixed.
    for (ByteView part : parts)
        require_openssl(EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1);
    Bytes32 out{};
    unsigned int length = 0;
    require_openssl(EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1);
    return out;
}

std::pair<Bytes32, Bytes32> hkdf2(const Bytes32& chaining_key, ByteView input_key_material) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    require_openssl(kdf != nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go at once.
    EVP_KDF_free(kdf);
    require_openssl(ctx != nullptr);
    char digest_name[] = "SHA256";
    // OpenSSL refuses an empty key; a zero-length input keys HMAC the same
    // as no key at all, so one pointer past nothing is as good.
    static const uint8_t no_bytes[1] = {0};
    // The chaining key is the salt and the input material the key. These entries only point at the
    // buffers, which must stay alive until the derivation is done; the const_casts satisfy the
    // parameter type, and the KDF only reads.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY,
            const_cast<uint8_t*>(input_key_material.empty() ? no_bytes : input_key_material.data()),
            input_key_material.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(chaining_key.data()),
                                          chaining_key.size()),
        OSSL_PARAM_construct_end(),
    };
    // With an empty info, one 64-byte expansion is Noise's two outputs back to back: bytes 0 to 31
    // are the first, 32 to 63 the second.
    std::array<uint8_t, 64> both{};
    const int derived = EVP_KDF_derive(ctx, both.data(), both.size(), params);
    // Freed before the result is checked, so a failed derivation does not leak it.
    EVP_KDF_CTX_free(ctx);
    require_openssl(derived == 1);
    std::pair<Bytes32, Bytes32> out;
    std::copy(both.begin(), both.begin() + 32, out.first.begin());
    std::copy(both.begin() + 32, both.end(), out.second.begin());
    return out;
}

}  // namespace sv2
