#pragma once

#include <string>
#include <utility>
#include <vector>

// One answer of a small read-only server. Every answer closes its
// connection, so a client holds a slot for one request at most.
struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The bytes on the wire: status line, the headers with Content-Length and
// "Connection: close", then the body unless only the head was asked for.
std::string http_response_bytes(const HttpResponse& response, bool head_only = false);
// "Not Found" for 404; "Unknown" for a status this server never sends.
const char* http_reason(int status);
