#pragma once

#include <optional>
#include <string>

// The status API's bearer token: the first line of the file, without the
// line end. Nothing, with one line in error, when the file cannot be read or
// holds no token. The token itself never appears in error.
std::optional<std::string> read_api_token(const std::string& path, std::string& error);
