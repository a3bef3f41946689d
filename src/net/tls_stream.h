#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "base/unique_fd.h"
#include "net/stream.h"

struct TlsSettings {
    // PEM certificates to trust instead of the system's CA store; empty: the
    // system's store.
    std::string ca_file;
};

class TlsStream;

// What a finished handshake agreed on and who the pool said it was, as text
// for a report: "TLSv1.3", the cipher, the certificate's subject and expiry.
struct TlsFacts {
    std::string protocol;
    std::string cipher;
    std::string subject;
    std::string expiry;
};

// The client's TLS handshake on a connected socket (made non-blocking), run
// as the socket becomes ready: the pool's certificate must verify against
// the trusted CAs and match the host (a name, sent as SNI, or an IP
// address). Failed with one line naming the host and OpenSSL's reason
// ("TLS handshake with pool.example failed: ...") or, when the trusted
// certificates cannot be loaded, "Cannot load TLS certificates from ...".
class TlsHandshake {
public:
    enum class Status { want_read, want_write, done, failed };

    TlsHandshake(UniqueFd fd, const std::string& host, const TlsSettings& settings);
    ~TlsHandshake();
    TlsHandshake(const TlsHandshake&) = delete;
    TlsHandshake& operator=(const TlsHandshake&) = delete;

    // Goes on as far as it can without blocking.
    Status advance();
    Status status() const { return _status; }
    // POLLIN or POLLOUT while it wants to read or write, else 0.
    short wait_events() const;
    int fd() const { return _fd.get(); }
    const std::string& error() const { return _error; }
    // Ends it as failed with this reason ("timed out"); frees everything.
    void fail(const std::string& why);
    // Once done: the stream, which takes the socket and the session.
    std::unique_ptr<TlsStream> take_stream();

private:
    void release();

    UniqueFd _fd;
    std::string _host;
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    Status _status = Status::want_write;
    std::string _error;
};

// A TLS 1.2+ client over a connected socket (direct or through a proxy).
class TlsStream : public Stream {
public:
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    IoResult send(std::span<const char> bytes) override;
    IoResult receive(std::span<char> buffer) override;
    bool has_buffered_input() const override;
    int fd() const override { return _fd.get(); }
    TlsFacts facts() const;

private:
    friend class TlsHandshake;
    TlsStream(UniqueFd fd, SSL_CTX* context, SSL* ssl) : _fd(std::move(fd)), _context(context), _ssl(ssl) {}
    IoResult result_of(int status, size_t bytes) const;

    UniqueFd _fd;
    SSL_CTX* _context;
    SSL* _ssl;
};
