/*
 * Runs TLS over a non-blocking socket in two stages. TlsHandshake owns the descriptor, the context
 * and the SSL object while advance repeats SSL_connect, and take_stream then hands all three to a
 * TlsStream that sends and receives. Both turn OpenSSL's wish to read or write into poll events
 * for the caller. OpenSSL's error queue is shared by everything on the thread, so it is emptied
 * after failures and on release, lest an old entry be taken for the reason of a later one.
 */
#include "net/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/errno_text.h"

namespace {

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the
// pool has gone; this one sends with MSG_NOSIGNAL like the plain stream.
int socket_of(BIO* bio) { return int(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int size) {
    // Flags left from an earlier call would make a real failure look like one to retry.
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(socket_of(bio), data, size_t(size), MSG_NOSIGNAL);
    // EINTR counts as a retry too, so an interrupted call reaches the caller as a wait and not as
    // a broken connection.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return int(sent);
}

int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t received = recv(socket_of(bio), data, size_t(size), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return int(received);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure. Nothing is buffered here,
// so success is the true answer; other commands are reported as unsupported.
long bio_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socket_method() {
    // Built once, on first use, and shared by every BIO for the life of the process.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pool socket");
        assert(created);
        BIO_meth_set_write(created, bio_write);
        BIO_meth_set_read(created, bio_read);
        BIO_meth_set_ctrl(created, bio_control);
        return created;
    }();
    return method;
}

BIO* socket_bio(int fd) {
    BIO* bio = BIO_new(socket_method());
    assert(bio);
    // The BIO stores just the descriptor's number and has no destroy callback, so freeing it does
    // not close the socket; the UniqueFd remains the owner.
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return bio;
}

// OpenSSL's reason for the last failure, or the system's.
std::string openssl_reason(int saved_errno) {
    // The queue comes first, as it is more exact than errno. With neither set the text is
    // "connection closed", which handshake_failure and result_of compare against, so the wording
    // must stay the same in all three.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        return reason ? reason : "error " + std::to_string(code);
    }
    return saved_errno != 0 ? errno_text(saved_errno) : "connection closed";
}

bool is_ip_address(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

SSL_CTX* new_client_context(const TlsSettings& settings, std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    assert(context);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // With no callback given, a certificate that does not verify ends the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A pool that drops the connection without close_notify has just closed
    // it; lines are framed by line feeds, so nothing is mistaken for whole.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let send return after part of the bytes. The moving buffer lets the caller
    // repeat a blocked send from another address, as when its queue was reallocated; OpenSSL would
    // otherwise reject the retry.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const bool loaded = settings.ca_file.empty()
                            ? SSL_CTX_set_default_verify_paths(context) == 1
                            : SSL_CTX_load_verify_locations(context, settings.ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
        error = "Cannot load TLS certificates from " +
                (settings.ca_file.empty() ? std::string("the system store") : settings.ca_file) + ": " +
                openssl_reason(errno);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Names are checked and sent as SNI; addresses are checked against the
// certificate's IP entries and never sent as SNI.
void expect_host(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    // A wildcard must stand for a whole label: "*.example" may match, "po*.example" may not.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
        return;
    }
    // Two separate settings: the first is the name the certificate must carry, the second the name
    // sent to the server so that it can pick a certificate.
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
}

// Why the handshake failed, once SSL_connect said it cannot go on.
std::string handshake_failure(SSL* ssl, int reason, int saved_errno) {
    // Asked first because the queue would only say that verification failed, while this result
    // says why, for example that the certificate has expired.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return std::string("certificate not accepted: ") + X509_verify_cert_error_string(verified);
    }
    if (reason == SSL_ERROR_ZERO_RETURN)
        return "the pool closed the connection during the handshake";
    const std::string text = openssl_reason(saved_errno);
    return text == "connection closed" ? "the pool closed the connection during the handshake" : text;
}

}  // namespace

TlsHandshake::TlsHandshake(UniqueFd fd, const std::string& host, const TlsSettings& settings)
    : _fd(std::move(fd)), _host(host) {
    assert(_fd);
    // A blocking descriptor would make SSL_connect wait inside advance.
    fcntl(_fd.get(), F_SETFL, fcntl(_fd.get(), F_GETFL) | O_NONBLOCK);
    ERR_clear_error();
    _context = new_client_context(settings, _error);
    // This error names the certificate source and is kept as it is, without the prefix that fail
    // adds.
    if (!_context) {
        _status = Status::failed;
        _fd.reset();
        return;
    }
    _ssl = SSL_new(_context);
    assert(_ssl);
    BIO* bio = socket_bio(_fd.get());
    // The same BIO serves both directions; the SSL object takes it over and frees it.
    SSL_set_bio(_ssl, bio, bio);
    expect_host(_ssl, host);
}

TlsHandshake::~TlsHandshake() { release(); }

// Can run more than once, after fail and again from the destructor, because the pointers are
// cleared. After take_stream they are null already, so what the stream now owns is not freed here.
void TlsHandshake::release() {
    if (_ssl)
        SSL_free(_ssl);
    if (_context)
        SSL_CTX_free(_context);
    ERR_clear_error();
    _ssl = nullptr;
    _context = nullptr;
    _fd.reset();
}

TlsHandshake::Status TlsHandshake::advance() {
    if (_status == Status::done || _status == Status::failed)
        return _status;
    const int result = SSL_connect(_ssl);
    if (result == 1)
        return _status = Status::done;
    // Saved at once, as the OpenSSL calls that follow may change errno.
    const int saved_errno = errno;
    const int reason = SSL_get_error(_ssl, result);
    if (reason == SSL_ERROR_WANT_READ)
        return _status = Status::want_read;
    if (reason == SSL_ERROR_WANT_WRITE)
        return _status = Status::want_write;
    fail(handshake_failure(_ssl, reason, saved_errno));
    return _status;
}

// 0 before the first advance and once finished: there is nothing to poll for.
short TlsHandshake::wait_events() const {
    switch (_status) {
    case Status::want_read:
        return POLLIN;
    case Status::want_write:
        return POLLOUT;
    default:
        return 0;
    }
}

void TlsHandshake::fail(const std::string& why) {
    if (_status == Status::done || _status == Status::failed)
        return;
    // The prefix is added here, so callers pass only the reason, such as a timeout.
    _error = "TLS handshake with " + _host + " failed: " + why;
    _status = Status::failed;
    release();
}

std::unique_ptr<TlsStream> TlsHandshake::take_stream() {
    // Works once, and only after advance has returned done: the pointers are cleared below, so a
    // second call trips the assert.
    assert(_status == Status::done && _ssl);
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(_fd), _context, _ssl));
    _ssl = nullptr;
    _context = nullptr;
    return stream;
}

namespace {

std::string certificate_subject(X509* certificate) {
    char subject[512] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    return subject;
}

// "Mar 14 12:00:00 2027 GMT", as OpenSSL prints an ASN.1 time.
std::string certificate_expiry(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr)
        return "";
    std::string text;
    if (ASN1_TIME_print(out, X509_get0_notAfter(certificate)) == 1) {
        char* data = nullptr;
        // data points into the BIO's own memory, so the text is copied before BIO_free.
        const long size = BIO_get_mem_data(out, &data);
        text.assign(data, size_t(std::max(size, 0L)));
    }
    BIO_free(out);
    return text;
}

}  // namespace

TlsFacts TlsStream::facts() const {
    TlsFacts facts{SSL_get_version(_ssl), SSL_get_cipher_name(_ssl), "", ""};
    // The get1 call hands over a reference of its own, released below. Without a certificate,
    // subject and expiry stay empty.
    if (X509* certificate = SSL_get1_peer_certificate(_ssl)) {
        facts.subject = certificate_subject(certificate);
        facts.expiry = certificate_expiry(certificate);
        X509_free(certificate);
    }
    return facts;
}

TlsStream::~TlsStream() {
    // A close_notify if it fits; the pool needs nothing more.
    SSL_shutdown(_ssl);
    ERR_clear_error();
    SSL_free(_ssl);
    SSL_CTX_free(_context);
}

IoResult TlsStream::send(std::span<const char> bytes) {
    // Empty spans are ruled out, so a transferred result stands for at least one byte.
    assert(!bytes.empty());
    size_t written = 0;
    const int status = SSL_write_ex(_ssl, bytes.data(), bytes.size(), &written);
    return result_of(status, written);
}

IoResult TlsStream::receive(std::span<char> buffer) {
    assert(!buffer.empty());
    size_t read = 0;
    const int status = SSL_read_ex(_ssl, buffer.data(), buffer.size(), &read);
    return result_of(status, read);
}

// SSL_has_pending also counts bytes read from the socket but not yet decrypted, which SSL_pending
// would leave out. A receive may therefore still answer would_block.
bool TlsStream::has_buffered_input() const { return SSL_has_pending(_ssl) == 1; }

IoResult TlsStream::result_of(int status, size_t bytes) const {
    if (status == 1)
        return {IoStatus::transferred, bytes, 0, {}};
    const int saved_errno = errno;
    switch (SSL_get_error(_ssl, status)) {
    // Either wait can follow either call, so a send may have to wait for POLLIN.
    case SSL_ERROR_WANT_READ:
        return {IoStatus::would_block, 0, POLLIN, {}};
    case SSL_ERROR_WANT_WRITE:
        return {IoStatus::would_block, 0, POLLOUT, {}};
    case SSL_ERROR_ZERO_RETURN:
        return {IoStatus::closed, 0, 0, {}};
    default:
        const std::string reason = openssl_reason(saved_errno);
        // An end without close_notify that left no error behind is treated like an orderly close.
        if (reason == "connection closed")
            return {IoStatus::closed, 0, 0, {}};
        return {IoStatus::failed, 0, 0, "TLS: " + reason};
    }
}
