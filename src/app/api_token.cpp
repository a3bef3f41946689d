/*
 * Reads a bearer token from a small file and later compares requests against it. read_api_token
 * opens the file, checks type and size on the open descriptor, reads it and keeps the trimmed
 * first line; BearerCheck then stores a digest of a token and hashes what a request sends in the
 * same way.
 */
#include "app/api_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace {

// A token is a short secret; a larger file is the wrong file.
constexpr off_t max_token_file_bytes = 4096;

std::array<unsigned char, 32> sha256_of(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

// Everything up to max_token_file_bytes; the size was checked on the open file.
bool read_small_file(int fd, std::string& text) {
    char buffer[max_token_file_bytes];
    size_t filled = 0;
    while (filled < sizeof buffer) {
        // One read may return fewer bytes than asked for, so the loop goes on until the end of the
        // file or a full buffer, and an interrupted call is simply repeated.
        const ssize_t count = read(fd, buffer + filled, sizeof buffer - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            break;
        filled += size_t(count);
    }
    text.assign(buffer, filled);
    return true;
}

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

}  // namespace

std::optional<ApiTokenFile> read_api_token(const std::string& path, std::string& error) {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer, before fstat could
    // tell that it is no regular file.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status{};
    if (!fd || fstat(fd.get(), &status) != 0) {
        error = "Cannot read the API token file " + path + ": " + std::strerror(errno) + ".";
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode) || status.st_size > max_token_file_bytes) {
        error = "The API token file " + path + " is not a regular file of at most 4096 bytes.";
        return std::nullopt;
    }
    ApiTokenFile file;
    std::string text;
    if (!read_small_file(fd.get(), text)) {
        error = "Cannot read the API token file " + path + ": " + std::strerror(errno) + ".";
        return std::nullopt;
    }
    file.token = first_line(text);
    // The explicit length 3 puts the zero byte into the set; built from the literal alone, the
    // string would end before it.
    if (file.token.empty() || file.token.find_first_of(std::string(" \t\0", 3)) != std::string::npos) {
        error = "The API token file " + path + " holds no usable token (one line, no spaces, at most 4096 bytes).";
        return std::nullopt;
    }
    if (status.st_mode & S_IROTH)
        file.warning = "Warning: the API token file " + path + " can be read by every user; chmod o-r it.";
    return file;
}

BearerCheck::BearerCheck(std::string_view token) : _digest(sha256_of(token)) {}

bool BearerCheck::matches(std::string_view authorization) const {
    // The scheme is no secret; only the token's part is compared by digest.
    constexpr std::string_view scheme = "Bearer ";
    const bool has_scheme = authorization.substr(0, scheme.size()) == scheme;
    // A header without the scheme is hashed too, as empty text, and has_scheme is applied only
    // after the digests were compared.
    const std::array<unsigned char, 32> given =
        sha256_of(has_scheme ? authorization.substr(scheme.size()) : std::string_view());
    return CRYPTO_memcmp(given.data(), _digest.data(), given.size()) == 0 && has_scheme;
}
