#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The status API's bearer token, read from a file: the first line, without
// the line end.
struct ApiTokenFile {
    std::string token;
    // Set when others than the owner may read the file.
    std::optional<std::string> warning;
};

// The file is checked before it is read: a regular file of at most 4 KiB.
// Nothing, with one line in error, when it cannot be read or holds no token.
// The token itself never appears in error.
std::optional<ApiTokenFile> read_api_token(const std::string& path, std::string& error);

// Checks "Authorization: Bearer <token>" headers against a token of which
// only the SHA-256 digest is kept: both sides are hashed and the digests
// compared with CRYPTO_memcmp, so neither the time taken nor any early
// return tells a guess's length or how much of it was right.
class BearerCheck {
public:
    explicit BearerCheck(std::string_view token);
    bool matches(std::string_view authorization) const;

private:
    std::array<unsigned char, 32> _digest{};
};
