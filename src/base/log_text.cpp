/*
 * Turns untrusted text and JSON into bounded or single-line log text, and writes finished lines.
 * Both excerpt forms share one escaper, which differs only in the quotes.
 */
#include "base/log_text.h"

#include <cstdio>

namespace {

std::string escape_excerpt(std::string_view text, size_t max_len, bool quoted) {
    std::string out = quoted ? "\"" : "";
    // The limit counts input bytes, not output: 96 control bytes become 384 characters before the
    // quotes and the length note.
    const size_t shown = text.size() < max_len ? text.size() : max_len;
    for (size_t i = 0; i < shown; ++i) {
        // As a signed char, a byte such as 0xff would reach %02x as a negative int and print too
        // many digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Room for a backslash, an x, two digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    if (quoted)
        out += '"';
    if (shown < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace

std::string printable_excerpt(std::string_view text, size_t max_len) { return escape_excerpt(text, max_len, false); }

std::string quoted_excerpt(std::string_view text, size_t max_len) { return escape_excerpt(text, max_len, true); }

std::string json_for_log(const nlohmann::json& value) {
    // An indent of -1 keeps the dump on one line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void log_line(std::ostream& os, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    os << whole << std::flush;
}
