// The hex conversions, on any text and any bytes. Every decode writes into a
// heap buffer of exactly length / 2 bytes, so a write past it is an ASan report.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "chain/bitcoin_block_header.h"
#include "fuzz_check.h"

namespace {

std::unique_ptr<uint8_t[]> exact_buffer(size_t size) { return std::make_unique<uint8_t[]>(size); }

// The cast matters because isxdigit is undefined for negative values, which bytes from 0x80 up
// become where char is signed.
bool is_hex_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    return lower;
}

// Takes text of any length and content. The general properties are checked on all of it, and the
// stricter ones only where the text is hex of a fitting length.
void check_text(std::string_view text) {
    // Rounds down, so an odd last character has no byte in either buffer: five characters decode
    // to two bytes.
    const size_t n = text.size() / 2;
    auto display = exact_buffer(n);
    auto in_order = exact_buffer(n);
    decode_display_hex(text, display.get());
    decode_hex_in_order(text, in_order.get());
    // The reverse iterator starts at the last byte of in_order. For "0102ff" that buffer holds 01
    // 02 ff and display holds ff 02 01.
    FUZZ_CHECK(std::equal(display.get(), display.get() + n, std::reverse_iterator(in_order.get() + n)),
               "display form is text order reversed");

    // Pairs of hex digits decode to their value whatever else the text holds.
    for (size_t k = 0; k < n; ++k) {
        // A pair with any other character has no defined value here, so it is skipped; the
        // decoders still had to handle it within the buffer.
        if (!is_hex_char(text[2 * k]) || !is_hex_char(text[2 * k + 1]))
            continue;
        unsigned value = 0;
        std::from_chars(text.data() + 2 * k, text.data() + 2 * k + 2, value, 16);
        FUZZ_CHECK(in_order[k] == value, "a hex pair decodes to its value");
    }

    // True for empty text as well, so is_hex_digits must accept an empty string.
    const bool all_hex = std::all_of(text.begin(), text.end(), is_hex_char);
    FUZZ_CHECK(is_hex_digits(text) == all_hex, "is_hex_digits accepts exactly 0-9, a-f, A-F");
    // An odd length is left out because its last digit is never decoded and could not come back.
    // The expected text is lowercased since the encoder writes lowercase whatever case came in.
    if (all_hex && text.size() % 2 == 0) {
        FUZZ_CHECK(encode_display_hex(display.get(), n) == lowercase(text), "hex text survives a round trip");
    }
    if (text.size() == 8 && all_hex) {
        uint32_t value = 0;
        std::from_chars(text.data(), text.data() + 8, value, 16);
        FUZZ_CHECK(parse_hex32(text) == value, "a 32-bit field reads most significant first");
    }
    // Sixty-four digits are exactly one 32-byte hash, so the header setters are only given
    // complete hashes.
    if (text.size() == 64 && all_hex) {
        BitcoinBlockHeader header;
        header.set_prev_block(std::string(text));
        header.set_merkle_root(std::string(text));
        FUZZ_CHECK(header.get_prev_block_str() == lowercase(text), "the header keeps the previous hash");
        FUZZ_CHECK(header.get_merkle_root_str() == lowercase(text), "the header keeps the merkle root");
    }
}

// The opposite direction to check_text: it starts from bytes, so the decoder gets well-formed text
// for every byte value. Encoding and decoding both reverse the order, which cancels out in the
// final comparison.
void check_bytes(const uint8_t* bytes, size_t size) {
    const std::string text = encode_display_hex(bytes, size);
    FUZZ_CHECK(text.size() == 2 * size, "two digits a byte");
    FUZZ_CHECK(text == lowercase(text) && is_hex_digits(text), "encoding gives lowercase hex digits");
    auto decoded = exact_buffer(size);
    decode_display_hex(text, decoded.get());
    FUZZ_CHECK(std::equal(bytes, bytes + size, decoded.get()), "bytes survive a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libFuzzer's buffer is exactly the input, so a read past the text is a report.
    check_text(std::string_view(reinterpret_cast<const char*>(data), size));
    // The same input serves again as raw bytes, so one run covers both directions.
    check_bytes(data, size);
    return 0;
}
