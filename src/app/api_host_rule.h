#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether a request's Host header may be answered without a token. A web
// page can point its own DNS name at 127.0.0.1 and have the browser read
// the API; the browser then sends that name as Host. So a name passes only
// when it is "localhost" or one of allowed (any case, any port); an IPv4 or
// IPv6 literal, with or without a port, always passes, and so does a
// request without Host, which no browser sends.
bool api_host_allowed(std::optional<std::string_view> host, const std::vector<std::string>& allowed);
