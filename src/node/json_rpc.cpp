/*
 * Turns node addresses, cookie files and calls into the text of HTTP requests, and HTTP responses
 * into an RpcReply. Nothing here opens a connection: rpc_request returns the complete request as a
 * string, and rpc_reply_from judges a response already received. A bad address, cookie file or
 * response is reported as one line of text.
 */
#include "node/json_rpc.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/log_text.h"
#include "net/host_port.h"

namespace {

using nlohmann::json;

constexpr size_t max_cookie_bytes = 1024;

std::string trim_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string base64(const std::string& text) {
    // Base64 makes 4 characters from every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 5 bytes
    // need 4 * 2 + 1 = 9. The returned length, 8 here, leaves out the NUL, which the resize cuts
    // off.
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    encoded.resize(size_t(length));
    return encoded;
}

std::string rpc_error_text(const json& error) {
    // An error that is not an object, or has no string message, is shown as JSON instead. {"code":
    // -8, "message": "bad"} gives "node error: bad (code -8)"; a code that is not an integer is
    // left out.
    const json message = error.is_object() ? error.value("message", json()) : json();
    const json code = error.is_object() ? error.value("code", json()) : json();
    const std::string text = message.is_string() ? printable_excerpt(message.get<std::string>(), 200)
                                                 : printable_excerpt(json_for_log(error), 200);
    return "node error: " + text + (code.is_number_integer() ? " (code " + json_for_log(code) + ")" : "");
}

}  // namespace

std::optional<NodeEndpoint> NodeEndpoint::from_url(std::string_view url, std::string& error) {
    // Quoted before the scheme and slash are cut from url, so that messages show the address as
    // given.
    const std::string shown = quoted_excerpt(url);
    NodeEndpoint endpoint;
    if (url.starts_with("https://")) {
        endpoint.tls = true;
        endpoint.port = 443;
        url.remove_prefix(std::string_view("https://").size());
    } else if (url.starts_with("http://")) {
        url.remove_prefix(std::string_view("http://").size());
    } else {
        error = "node address " + shown + " must start with http://";
        return std::nullopt;
    }
    if (url.ends_with('/'))
        url.remove_suffix(1);
    BracketProblem problem;
    const std::optional<HostPortText> parts = split_host_port(url, problem);
    if (problem == BracketProblem::unclosed) {
        error = "node address " + shown + " has an unclosed [";
        return std::nullopt;
    }
    // A path is no part of a node address; after a port it reads as a bad port.
    const bool path_after_host = parts && !parts->path.empty() && !parts->port;
    if (!parts || path_after_host || parts->host.empty() || parts->host.find_first_of("/?#@ ") != std::string::npos) {
        error = "node address " + shown + " must be http://host:port";
        return std::nullopt;
    }
    endpoint.host = parts->host;
    // A port that is present but empty is refused, while no port at all keeps the default: 443 for
    // https, else 8332.
    if (parts->port && parts->port->empty()) {
        error = "node address " + shown + " has an empty port";
        return std::nullopt;
    }
    if (parts->port) {
        const std::optional<uint16_t> port = parse_port(*parts->port);
        if (!port || !parts->path.empty()) {
            error = "node address " + shown + " has a port that is not 1 to 65535";
            return std::nullopt;
        }
        endpoint.port = *port;
    }
    return endpoint;
}

std::string NodeEndpoint::to_string() const { return host_and_port(host, port); }

std::string NodeEndpoint::url() const { return (tls ? "https://" : "http://") + to_string(); }

std::string load_cookie(NodeCredentials& credentials) {
    std::ifstream file(credentials.cookie_file, std::ios::binary);
    if (!file)
        return "cannot read the RPC cookie file " + quoted_excerpt(credentials.cookie_file) + ": " +
               std::strerror(errno);
    // At most 1025 bytes are read, however large the file is; text still longer than 1024 after
    // trimming is refused below.
    std::string text(max_cookie_bytes + 1, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(file.gcount()));
    text = trim_line_end(text);
    const size_t colon = text.find(':');
    // The first colon splits, so the password may hold more: "a:b:c" gives user "a" and password
    // "b:c". Both sides must be non-empty, and the credentials stay as they were when this check
    // fails.
    if (text.size() > max_cookie_bytes || colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return "the RPC cookie file " + quoted_excerpt(credentials.cookie_file) + " does not hold user:password";
    credentials.user = text.substr(0, colon);
    credentials.password = text.substr(colon + 1);
    return {};
}

std::string rpc_request(const NodeEndpoint& endpoint, const NodeCredentials& credentials, uint64_t id,
                        const std::string& method, const json& params) {
    // Invalid UTF-8 in a string becomes U+FFFD, where dump would throw by default. The body is
    // built first because Content-Length needs its size in bytes.
    const std::string body = json{{"jsonrpc", "1.0"}, {"id", id}, {"method", method}, {"params", params}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    return "POST / HTTP/1.1\r\nHost: " + endpoint.to_string() +
           "\r\nConnection: keep-alive\r\nContent-Type: application/json\r\nAuthorization: Basic " +
           base64(credentials.user + ":" + credentials.password) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

RpcReply rpc_failure(RpcOutcome outcome, std::string message) { return {outcome, nullptr, std::move(message)}; }

RpcReply rpc_reply_from(const ReceivedHttpResponse& response) {
    if (response.status == 401)
        return rpc_failure(RpcOutcome::unauthorized, "RPC authentication failed");
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object
    // and so ends as bad_reply.
    const json answer = json::parse(response.body, nullptr, false);
    const std::string http_status = "HTTP " + std::to_string(response.status);
    if (!answer.is_object() || (!answer.contains("result") && !answer.contains("error")))
        return rpc_failure(RpcOutcome::bad_reply, "node replied " + http_status + " without a JSON-RPC answer: " +
                                                      quoted_excerpt(response.body));
    // The error is looked at before the status, so HTTP 500 with an error object keeps the node's
    // own message. A null error counts as none.
    const json error = answer.value("error", json());
    if (!error.is_null())
        return rpc_failure(RpcOutcome::rpc_error, rpc_error_text(error));
    if (response.status != 200)
        return rpc_failure(RpcOutcome::bad_reply, "node replied " + http_status + " with no error");
    return {RpcOutcome::result, answer.value("result", json()), {}};
}
