/*
 * Turns a certificate into its 74-byte wire form and back, and judges it against a server key, an
 * authority key and a clock reading. The wire form and the signed message begin with the same 10
 * bytes, written by one helper. Checking rebuilds the signed message from the parsed fields and
 * the given key, so a change to either makes the signature fail.
 */
#include "sv2/noise_certificate.h"

#include <algorithm>

#include "sv2/digests.h"

namespace sv2 {

namespace {

// Least significant byte first; anything above the given width is dropped. 0x0102 in 2 bytes
// becomes 02 01.
void put_le(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint32_t get_le(const uint8_t* in, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= uint32_t(in[i]) << (8 * i);
    return value;
}

// version, valid_from, not_valid_after: the first 10 bytes of both the wire
// form and the signed message.
void put_signed_fields(uint8_t* out, const Certificate& certificate) {
    put_le(out, certificate.version, 2);
    put_le(out + 2, certificate.valid_from, 4);
    put_le(out + 6, certificate.not_valid_after, 4);
}

}  // namespace

std::array<uint8_t, Certificate::wire_size> serialize_certificate(const Certificate& certificate) {
    std::array<uint8_t, Certificate::wire_size> out{};
    put_signed_fields(out.data(), certificate);
    std::copy(certificate.signature.begin(), certificate.signature.end(), out.begin() + 10);
    return out;
}

Certificate parse_certificate(const std::array<uint8_t, Certificate::wire_size>& bytes) {
    Certificate certificate;
    certificate.version = uint16_t(get_le(bytes.data(), 2));
    certificate.valid_from = get_le(bytes.data() + 2, 4);
    certificate.not_valid_after = get_le(bytes.data() + 6, 4);
    // Bytes 10 to 73 fill the 64-byte signature exactly. Nothing is judged here: any 74 bytes
    // parse.
    std::copy(bytes.begin() + 10, bytes.end(), certificate.signature.begin());
    return certificate;
}

Bytes32 certificate_message(const Certificate& certificate, const Bytes32& server_key_x) {
    std::array<uint8_t, 42> fields{};
    put_signed_fields(fields.data(), certificate);
    std::copy(server_key_x.begin(), server_key_x.end(), fields.begin() + 10);
    return sha256(fields);
}

CertificateVerdict check_certificate(const Certificate& certificate, const Bytes32& server_key_x,
                                     const Bytes32& authority_key, uint64_t now_unix) {
    const Bytes32 message = certificate_message(certificate, server_key_x);
    if (!schnorr_verify(authority_key, message, certificate.signature))
        return CertificateVerdict::bad_signature;
    // The 32-bit bounds widen to 64 bits here, so a time past 2^32 counts as expired and doesn't
    // wrap.
    if (now_unix < certificate.valid_from)
        return CertificateVerdict::not_yet_valid;
    if (now_unix > certificate.not_valid_after)
        return CertificateVerdict::expired;
    return CertificateVerdict::valid;
}

}  // namespace sv2
