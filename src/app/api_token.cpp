#include "app/api_token.h"

#include <fstream>

namespace {

// A token is a short secret; a larger file is the wrong file.
constexpr size_t max_token_length = 4096;

}  // namespace

std::optional<std::string> read_api_token(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::string token;
    if (!in || !std::getline(in, token)) {
        error = "Cannot read the API token file " + path + ".";
        return std::nullopt;
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    if (token.empty() || token.size() > max_token_length ||
        token.find_first_of(std::string(" \t\0", 3)) != std::string::npos) {
        error = "The API token file " + path + " holds no usable token (one line, no spaces, at most 4096 bytes).";
        return std::nullopt;
    }
    return token;
}
