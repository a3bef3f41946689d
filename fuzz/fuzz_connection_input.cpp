// Pool and proxy addresses from the command line, and SOCKS5 replies from a
// proxy. Byte 0 picks which; the rest is the input. Whatever comes in, the
// result is either a usable value or one printable line saying why.

#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "net/pool_url.h"
#include "net/socks5.h"

namespace {

// Accepts 0x20 to 0x7e only, so line breaks, control bytes and non-ASCII text fail. Empty text
// fails too, which means a refusal must give a reason.
bool one_printable_line(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    return !text.empty();
}

void check_pool_url(const std::string& text) {
    std::string error;
    const std::optional<PoolUrl> url = parse_pool_url(text, error);
    if (!url) {
        FUZZ_CHECK(one_printable_line(error), "a refused pool address is one printable line");
        return;
    }
    FUZZ_CHECK(!url->host.empty() && url->port != 0, "an accepted pool address has a host and a port");
    // Compares two booleans, so it catches both a TLS scheme without the flag and the flag on
    // another scheme.
    FUZZ_CHECK(url->tls == (url->protocol == "stratum+ssl" || url->protocol == "stratum+tls"),
               "TLS exactly for stratum+ssl and stratum+tls");
    FUZZ_CHECK(url->stratum_v2() == !url->authority_key.empty(), "a V2 pool and only a V2 pool has an authority key");
    // The host must appear in the input exactly as written; a parser that changed its case, for
    // example, would fail here.
    FUZZ_CHECK(text.find(url->host) != std::string::npos, "the host is taken from the address");
}

void check_proxy_url(const std::string& text) {
    std::string error;
    const std::optional<ProxyUrl> proxy = parse_proxy_url(text, error);
    if (!proxy) {
        FUZZ_CHECK(one_printable_line(error), "a refused proxy address is one printable line");
        return;
    }
    FUZZ_CHECK(!proxy->host.empty() && proxy->port != 0, "an accepted proxy has a host and a port");
    FUZZ_CHECK(proxy->remote_resolution == text.starts_with("socks5h://"), "socks5h means the proxy resolves");
}

// Reads the input as the two replies back to back: two bytes answering the method offer, then the
// head of the CONNECT reply. The second is checked even when the first is a refusal, so inputs
// need no valid opening to reach it.
void check_socks5_replies(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 + socks5::reply_head_size)
        return;
    const std::string method_error = socks5::method_reply_error(bytes.first(2));
    FUZZ_CHECK(method_error.empty() == (bytes[0] == 5 && bytes[1] == 0), "only 05 00 accepts no authentication");
    FUZZ_CHECK(method_error.empty() || one_printable_line(method_error), "a method refusal is one line");
    std::string error;
    const size_t length = socks5::connect_reply_length(bytes.subspan(2, socks5::reply_head_size), error);
    // Zero is the failure value, and it must come with a message; any other length must leave the
    // message empty.
    if (length == 0) {
        FUZZ_CHECK(one_printable_line(error), "a failed CONNECT reply is one printable line");
        return;
    }
    FUZZ_CHECK(error.empty(), "a complete reply length comes without an error");
    // Four fixed bytes, the address and a two-byte port. The least is an empty domain name, 4 + 1
    // + 2 = 7; the most is a 255-byte name, 262. IPv4 (10) and IPv6 (22) fall between.
    FUZZ_CHECK(length >= 7 && length <= 4 + 1 + 255 + 2, "a reply length fits its address type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder spreads all 256 values over the three checks: 0 and 3 go to the pool address,
    // 1 and 4 to the proxy address, 2 and 5 to the SOCKS5 replies.
    switch (data[0] % 3) {
    case 0:
        check_pool_url(text);
        break;
    case 1:
        check_proxy_url(text);
        break;
    default:
        check_socks5_replies(std::span(data + 1, size - 1));
        break;
    }
    return 0;
}
