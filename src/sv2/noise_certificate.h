#pragma once

#include <array>
#include <cstdint>

#include "sv2/schnorr.h"

namespace sv2 {

// What the pool sends after its static key in the handshake: the validity
// window and the authority's signature over it and that key.
struct Certificate {
    static constexpr size_t wire_size = 74;

    uint16_t version = 0;
    uint32_t valid_from = 0;
    uint32_t not_valid_after = 0;
    Signature signature{};
};

std::array<uint8_t, Certificate::wire_size> serialize_certificate(const Certificate& certificate);
Certificate parse_certificate(const std::array<uint8_t, Certificate::wire_size>& bytes);

// The signed message: SHA-256(version || valid_from || not_valid_after ||
// server key x), the numbers little-endian.
Bytes32 certificate_message(const Certificate& certificate, const Bytes32& server_key_x);

enum class CertificateVerdict { valid, bad_signature, not_yet_valid, expired };

// The signature first (a window means nothing unsigned), then the window,
// both ends inclusive.
CertificateVerdict check_certificate(const Certificate& certificate, const Bytes32& server_key_x,
                                     const Bytes32& authority_key, uint64_t now_unix);

}  // namespace sv2
