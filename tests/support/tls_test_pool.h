#pragma once

#include <functional>
#include <string>
#include <thread>

#include <openssl/types.h>

#include "support/loopback_peer.h"

// Certificates made once per test run with the openssl command, in a
// temporary directory that is removed at exit: "ca" (a CA), "pool" (signed
// by it for localhost, 127.0.0.1 and ::1) and "self" (self-signed for the
// same names), each as NAME.pem and NAME.key.
std::string test_certificate_path(const std::string& file_name);

// What the pool saw; read it once the pool is destroyed (its thread joined).
struct TlsPoolRecord {
    bool handshake_done = false;
    std::string server_name;
};

// A TLS pool on 127.0.0.1 for one connection with the named certificate:
// after a successful handshake it runs the script, if any. Its socket is
// blocking and gives up on reads after 10 s.
class TlsTestPool {
public:
    using Script = std::function<void(SSL*)>;

    TlsTestPool(const std::string& certificate, TlsPoolRecord& record, Script script);
    ~TlsTestPool();
    TlsTestPool(const TlsTestPool&) = delete;
    TlsTestPool& operator=(const TlsTestPool&) = delete;
    uint16_t port() const { return _listener.port(); }

private:
    void serve(const std::string& certificate, TlsPoolRecord& record, const Script& script);

    LoopbackListener _listener;
    std::thread _thread;
};

// Reads one line (without its line feed) on the pool's side.
std::string tls_pool_read_line(SSL* ssl);
