#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "base/unique_fd.h"
#include "net/descriptor_wait.h"
#include "net/stream.h"

struct TlsSettings {
    // PEM certificates to trust instead of the system's CA store; empty: the
    // system's store.
    std::string ca_file;
};

// A TLS 1.2+ client over a connected socket (direct or through a proxy).
class TlsStream : public Stream {
public:
    // Runs the handshake before the deadline: the pool's certificate must
    // verify against the trusted CAs and match the host (a name, sent as
    // SNI, or an IP address). Nothing with one line in error naming the host
    // and OpenSSL's reason otherwise; no byte of ours beyond the handshake
    // has been sent then.
    static std::unique_ptr<TlsStream> connect(UniqueFd fd, const std::string& host, const TlsSettings& settings,
                                              Deadline deadline, std::string& error);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    IoResult send(std::span<const char> bytes) override;
    IoResult receive(std::span<char> buffer) override;
    bool has_buffered_input() const override;
    int fd() const override { return _fd.get(); }

private:
    TlsStream(UniqueFd fd, SSL_CTX* context, SSL* ssl) : _fd(std::move(fd)), _context(context), _ssl(ssl) {}
    IoResult result_of(int status, size_t bytes) const;

    UniqueFd _fd;
    SSL_CTX* _context;
    SSL* _ssl;
};
