/*
 * Serves one TLS connection from its own thread: accept, handshake, fill in the record, run the
 * script. The certificates come from a shared set, made with the openssl program on first use. The
 * record is written without a lock and must outlive the pool; it is settled once the destructor
 * has joined the thread. The wait for a client has no time limit, so a test must connect or that
 * join blocks.
 */
#include "support/tls_test_pool.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/unique_fd.h"
#include "support/child_process.h"

namespace {

// Holds a test CA, a pool certificate signed by it and a self-signed one, in a folder removed at
// program exit. The CA is made first because the second command reads its files.
class Certificates {
public:
    Certificates() {
        char pattern[] = "/tmp/palvoren-tls-XXXXXX";
        _dir = mkdtemp(pattern);
        const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
        make({"-subj", "/CN=Palvoren Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem")});
        make({"-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-subj", "/CN=localhost", "-addext", names,
              "-addext", "basicConstraints=critical,CA:FALSE", "-keyout", path("pool.key"), "-out",
              path("pool.pem")});
        make({"-subj", "/CN=localhost", "-addext", names, "-keyout", path("self.key"), "-out", path("self.pem")});
    }
    ~Certificates() { std::filesystem::remove_all(_dir); }
    std::string path(const std::string& name) const { return _dir + "/" + name; }

private:
    void make(std::vector<std::string> arguments) {
        // -nodes leaves the keys unencrypted, so loading them needs no password.
        arguments.insert(arguments.begin(), {PALVOREN_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"});
        const ProcessResult made = run_process(arguments);
        EXPECT_TRUE(made.exited && made.exit_status == 0) << made.err;
    }

    std::string _dir;
};

}  // namespace

std::string test_certificate_path(const std::string& file_name) {
    // Built once, on the first call; the language makes this initialization safe when several pool
    // threads arrive together.
    static const Certificates made;
    return made.path(file_name);
}

// The name and script are copied, as the caller's arguments may be gone before the thread runs.
TlsTestPool::TlsTestPool(const std::string& certificate, TlsPoolRecord& record, Script script)
    : _thread([this, certificate, &record, script] { serve(certificate, record, script); }) {}

TlsTestPool::~TlsTestPool() { _thread.join(); }

void TlsTestPool::serve(const std::string& certificate, TlsPoolRecord& record, const Script& script) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const std::string chain = test_certificate_path(certificate + ".pem");
    const std::string key = test_certificate_path(certificate + ".key");
    const bool loaded = SSL_CTX_use_certificate_chain_file(context, chain.c_str()) == 1 &&
                        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1;
    EXPECT_TRUE(loaded) << certificate;
    const UniqueFd fd(_listener.accept_one());
    // Bounds each receive to 10 s, so a silent client cannot block the thread forever.
    const timeval limit{10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd.get());
    if (loaded && SSL_accept(ssl) == 1) {
        record.handshake_done = true;
        const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // The name is null when the client sent no SNI, and a std::string must not be built from
        // null.
        record.server_name = server_name ? server_name : "";
        if (script)
            script(ssl);
    }
    // SSL_set_fd leaves the descriptor with its owner, so UniqueFd closes it on return.
    SSL_free(ssl);
    SSL_CTX_free(context);
}

std::string tls_pool_read_line(SSL* ssl) {
    std::string line;
    char byte;
    // Reads single bytes so that nothing past the line feed is consumed. A close or error ends the
    // line early, returning what came so far.
    while (SSL_read(ssl, &byte, 1) == 1 && byte != '\n')
        line += byte;
    return line;
}
