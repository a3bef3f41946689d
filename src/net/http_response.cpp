/*
 * Builds the whole reply as one string, with http_reason() supplying the phrase for the status
 * line.
 */
#include "net/http_response.h"

std::string http_response_bytes(const HttpResponse& response, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + http_reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    // Both headers are added here, so response.headers should not carry them. The length is that
    // of the whole body even when head_only leaves it out: "hello" gives 5 either way.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only)
        out += response.body;
    return out;
}

const char* http_reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    }
    return "Unknown";
}
