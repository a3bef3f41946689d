/*
 * Builds and splits words by shifting single bytes, so the buffer needs no alignment.
 */
#pragma once

#include <cstdint>

// 32-bit words in a byte buffer, whatever the host's own order.

inline uint32_t load_be32(const uint8_t* p) {
    // Each byte is widened before its shift: left as a promoted int, 0x80 shifted by 24 would not
    // fit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_be32(uint8_t* p, uint32_t x) {
    p[0] = uint8_t(x >> 24);
    p[1] = uint8_t(x >> 16);
    p[2] = uint8_t(x >> 8);
    p[3] = uint8_t(x);
}

inline void store_le32(uint8_t* p, uint32_t x) {
    p[0] = uint8_t(x);
    p[1] = uint8_t(x >> 8);
    p[2] = uint8_t(x >> 16);
    p[3] = uint8_t(x >> 24);
}
