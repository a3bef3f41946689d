/*
 * Runs the TLS client stream over real loopback sockets against an OpenSSL server in a second
 * thread. Certificates are generated once per run and shared by both sides. A TlsPool accepts one
 * connection, notes the outcome in a PoolRecord and runs the test's script; destroying it joins
 * the thread, and after that the record may be read. On the client side, the helpers send and
 * receive by polling for whatever events the stream asks for.
 */
#include "tls_stream.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "child_process.h"
#include "loopback_peer.h"
#include "tcp_connect.h"

namespace {

using std::chrono::milliseconds;

// Turns a duration into a point on the steady clock, so that changes of the system time do not
// move a deadline.
Deadline in(milliseconds duration) { return std::chrono::steady_clock::now() + duration; }

// Certificates made for this run with the openssl command: a CA, a pool
// certificate it signed for localhost, 127.0.0.1 and ::1, and a self-signed
// one for the same names. The keys never leave the temporary directory.
class Certificates {
public:
    // The CA comes first because the pool certificate is signed with its key. The self-signed one
    // carries the same names, so its refusal can come from the missing trust and not from a name.
    Certificates() {
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/palvoren-tls-XXXXXX";
        dir_ = mkdtemp(pattern);
        // Shared by the three certificates: a fresh P-256 key, stored without a passphrase so that
        // the server can load it unattended, and two days of validity.
        const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                              "-nodes", "-days", "2"};
        const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
        make({"-subj", "/CN=Palvoren Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem")}, key);
        make({"-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-subj", "/CN=localhost", "-addext", names,
              "-addext", "basicConstraints=critical,CA:FALSE", "-keyout", path("pool.key"), "-out",
              path("pool.pem")},
             key);
        make({"-subj", "/CN=localhost", "-addext", names, "-keyout", path("self.key"), "-out", path("self.pem")},
             key);
    }
    ~Certificates() { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    // Wraps the given arguments as "openssl req -x509 ... key options". It returns void because
    // ASSERT_TRUE needs that, and a failed command shows its own error output.
    void make(std::vector<std::string> arguments, const std::vector<std::string>& key) {
        arguments.insert(arguments.begin(), {PALVOREN_OPENSSL, "req", "-x509"});
        arguments.insert(arguments.end(), key.begin(), key.end());
        const ProcessResult made = run_process(arguments);
        ASSERT_TRUE(made.exited && made.exit_status == 0) << made.err;
    }

    std::string dir_;
};

const Certificates& certificates() {
    // Built on the first call and kept until the program ends. The test and pool threads may both
    // get here first; C++ makes one wait while the other builds.
    static const Certificates made;
    return made;
}

// What the pool saw; read it once the pool is destroyed (its thread joined).
struct PoolRecord {
    bool handshake_done = false;
    // Stays empty if the client named no server or the handshake did not complete.
    std::string server_name;
};

// A TLS pool on 127.0.0.1 for one connection: after a successful handshake
// it runs the script. Its socket is blocking with a 10 s receive limit.
class TlsPool {
public:
    using Script = std::function<void(SSL*)>;

    // The thread starts at once. It has its own copies of name and script but refers to the
    // caller's record, which must therefore outlive the pool.
    TlsPool(const std::string& name, PoolRecord& record, Script script)
        : thread_([this, name, &record, script] { serve(name, record, script); }) {}
    // Blocks until the script has returned, so a test has to send what the script waits for or
    // close its stream first.
    ~TlsPool() { thread_.join(); }
    uint16_t port() const { return listener_.port(); }

private:
    void serve(const std::string& name, PoolRecord& record, const Script& script) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        const std::string certificate = certificates().path(name + ".pem");
        const std::string key = certificates().path(name + ".key");
        const bool loaded = SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1 &&
                            SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1;
        EXPECT_TRUE(loaded);
        // Accepts even if loading failed, so that the client meets a closed connection instead of
        // waiting out its deadline.
        const UniqueFd fd(listener_.accept_one());
        const timeval limit{10, 0};
        // A client that falls silent makes SSL_read fail after 10 s, which keeps the join in the
        // destructor from hanging.
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context);
        // SSL_set_fd leaves ownership with fd, which closes the socket when serve returns, after
        // SSL_free.
        SSL_set_fd(ssl, fd.get());
        if (loaded && SSL_accept(ssl) == 1) {
            record.handshake_done = true;
            const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            // OpenSSL returns null when the client sent no name, and a std::string cannot be built
            // from null.
            record.server_name = server_name ? server_name : "";
            if (script)
                script(ssl);
        }
        // Freeing sends no close_notify; a script that wants an orderly TLS end calls SSL_shutdown
        // itself.
        SSL_free(ssl);
        SSL_CTX_free(context);
    }

    // Must stay declared before thread_: members are initialised in this order, and the new thread
    // uses the listener straight away.
    LoopbackListener listener_;
    std::thread thread_;
};

UniqueFd connect_to_loopback(uint16_t port) {
    std::string error;
    UniqueFd fd = tcp_connect("127.0.0.1", port, milliseconds(2000), error);
    EXPECT_TRUE(fd) << error;
    return fd;
}

std::unique_ptr<TlsStream> connect_tls(uint16_t port, const std::string& host, const std::string& ca_file,
                                       std::string& error) {
    return TlsStream::connect(connect_to_loopback(port), host, TlsSettings{ca_file}, in(milliseconds(5000)), error);
}

// Sends the whole text, resuming after partial sends. A failed assertion leaves just this
// function, so the caller carries on.
void send_all(Stream& stream, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const IoResult result = stream.send(std::span(text).subspan(sent));
        if (result.status == IoStatus::would_block) {
            // Waits for the events the stream names and not simply for POLLOUT, because a TLS
            // write can depend on reading first.
            pollfd ready{stream.fd(), result.wait_events, 0};
            poll(&ready, 1, 5000);
            continue;
        }
        ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
        sent += result.bytes;
    }
}

// One receive as a poll-based loop does it: poll only when the stream holds
// nothing already decrypted.
IoResult receive_when_ready(Stream& stream, std::span<char> buffer) {
    // A readable socket need not yield data: a TLS 1.3 server, for example, sends session tickets
    // that carry none. Hence the retries, with a bound so that a faulty stream cannot loop
    // forever.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const IoResult result = stream.receive(buffer);
        if (result.status != IoStatus::would_block)
            return result;
        // If decrypted bytes were waiting here, the poll below could sleep although there was
        // something to read.
        EXPECT_FALSE(stream.has_buffered_input());
        pollfd ready{stream.fd(), result.wait_events, 0};
        poll(&ready, 1, 5000);
    }
    return {};
}

// Reads byte by byte so that whatever follows the newline stays in the SSL for the next call. A
// close, an error or the receive limit also ends the line, and what was read so far is returned.
std::string server_read_line(SSL* ssl) {
    std::string line;
    char byte;
    while (SSL_read(ssl, &byte, 1) == 1 && byte != '\n')
        line += byte;
    return line;
}

}  // namespace

TEST(TlsStream, TrustedPoolCarriesLinesBothWaysForNamesAndAddresses) {
    // An address is expected to give an empty server name, as the TLS name extension carries host
    // names and not IP literals.
    const struct {
        std::string host;
        std::string server_name;
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
    for (const auto& c : cases) {
        PoolRecord record;
        std::string received;
        {
            TlsPool pool("pool", record, [](SSL* ssl) {
                const std::string reply = "echo " + server_read_line(ssl) + "\n";
                SSL_write(ssl, reply.data(), int(reply.size()));
                // Keeps the connection open until the client's "bye", so the pool does not close
                // while the reply is being read.
                server_read_line(ssl);
            });
            std::string error;
            const std::unique_ptr<TlsStream> stream =
                connect_tls(pool.port(), c.host, certificates().path("ca.pem"), error);
            ASSERT_TRUE(stream) << error;
            send_all(*stream, "{\"id\":1}\n");
            char buffer[64];
            // The reply may arrive in several pieces; the newline marks its end.
            while (received.find('\n') == std::string::npos) {
                const IoResult result = receive_when_ready(*stream, buffer);
                ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
                received.append(buffer, result.bytes);
            }
            send_all(*stream, "bye\n");
        }
        EXPECT_EQ(received, "echo {\"id\":1}\n") << c.host;
        EXPECT_TRUE(record.handshake_done) << c.host;
        EXPECT_EQ(record.server_name, c.server_name) << c.host;
    }
}

// A certificate that does not verify ends the handshake before any byte of
// the session: the pool never completes it, so it receives no request.
TEST(TlsStream, UnverifiedPoolsAreRefusedWithOpenSslsReason) {
    // In order: a certificate the CA did not sign, a good one without the CA that vouches for it,
    // and a good one reached under a host name and an address it does not list.
    const struct {
        std::string certificate;
        std::string ca_file;
        std::string host;
        std::string reason;
    } cases[] = {
        {"self", "ca.pem", "localhost", "self-signed certificate"},
        {"pool", "", "localhost", "unable to get local issuer certificate"},
        {"pool", "ca.pem", "pool.example.org", "hostname mismatch"},
        {"pool", "ca.pem", "127.0.0.2", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        PoolRecord record;
        std::string error;
        {
            TlsPool pool(c.certificate, record, nullptr);
            // An empty name stays empty; path("") would give the directory itself as the CA file.
            const std::string ca_file = c.ca_file.empty() ? "" : certificates().path(c.ca_file);
            EXPECT_FALSE(connect_tls(pool.port(), c.host, ca_file, error));
        }
        EXPECT_EQ(error, "TLS handshake with " + c.host + " failed: certificate not accepted: " + c.reason);
        EXPECT_FALSE(record.handshake_done) << c.reason;
    }
}

// Closing with the client's hello read ends in FIN, unread in a reset.
TEST(TlsStream, PoolClosingMidHandshakeIsOneLine) {
    const struct {
        bool read_hello;
        std::string reason;
    } cases[] = {
        {true, "the pool closed the connection during the handshake"},
        {false, "connection reset by peer"},
    };
    for (const auto& c : cases) {
        LoopbackListener listener;
        std::thread pool([&listener, &c] {
            const UniqueFd fd(listener.accept_one());
            char hello[4096];
            pollfd ready{fd.get(), POLLIN, 0};
            // Waits for the hello in both cases. Closing before it arrived would leave nothing
            // unread, and so no reset.
            poll(&ready, 1, 5000);
            if (c.read_hello)
                while (poll(&ready, 1, 100) > 0 && recv(fd.get(), hello, sizeof hello, 0) > 0) {
                }
        });
        std::string error;
        EXPECT_FALSE(connect_tls(listener.port(), "localhost", certificates().path("ca.pem"), error));
        // The thread refers to listener and c, so it has to end before this round does.
        pool.join();
        EXPECT_EQ(error, "TLS handshake with localhost failed: " + c.reason);
    }
}

TEST(TlsStream, SilentPoolCostsOnlyTheDeadline) {
    // Nobody accepts, yet the TCP connect succeeds because the kernel queues it. The handshake
    // then waits for an answer that does not come.
    LoopbackListener silent;
    std::string error;
    // Taken before the deadline is computed, so a full wait measures at least 300 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TlsStream::connect(connect_to_loopback(silent.port()), "localhost",
                                    TlsSettings{certificates().path("ca.pem")}, in(milliseconds(300)), error));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(error, "TLS handshake with localhost failed: timed out");
}

TEST(TlsStream, UnreadableCaFileIsOneLine) {
    LoopbackListener unused;
    std::string error;
    const std::string missing = certificates().path("missing.pem");
    EXPECT_FALSE(connect_tls(unused.port(), "localhost", missing, error));
    // Compares just the beginning, since the reason after it is the library's text; the next check
    // keeps that reason on one line.
    EXPECT_TRUE(error.starts_with("Cannot load TLS certificates from " + missing + ": ")) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// Records decrypted into OpenSSL's buffer are invisible to poll: the stream
// must say they are there.
TEST(TlsStream, BufferedBytesAreReportedAndTheEndIsClosed) {
    // The pool ends once with a TLS close_notify and once by merely closing the socket; both must
    // be reported as closed.
    for (const bool close_notify : {true, false}) {
        PoolRecord record;
        TlsPool pool("pool", record, [close_notify](SSL* ssl) {
            SSL_write(ssl, "first line\n", 11);
            SSL_write(ssl, "second line\n", 12);
            // Holds the pool open until "bye", which makes the would_block check below possible.
            server_read_line(ssl);
            if (close_notify)
                SSL_shutdown(ssl);
        });
        std::string error;
        // Declared after pool and so destroyed first: if an assertion leaves early, the closing
        // socket ends the pool's read and the join can finish.
        const std::unique_ptr<TlsStream> stream = connect_tls(pool.port(), "localhost", certificates().path("ca.pem"), error);
        ASSERT_TRUE(stream) << error;
        // Smaller than the first line on purpose: of its 11 bytes 4 are taken, and 7 stay
        // decrypted inside the stream.
        char small[4];
        IoResult result = receive_when_ready(*stream, small);
        ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
        EXPECT_EQ(std::string(small, result.bytes), "firs");
        EXPECT_TRUE(stream->has_buffered_input());
        std::string received = "firs";
        // 23 is 11 + 12, the length of both lines.
        while (received.size() < 23) {
            char buffer[64];
            result = receive_when_ready(*stream, buffer);
            ASSERT_EQ(result.status, IoStatus::transferred) << result.error;
            received.append(buffer, result.bytes);
        }
        EXPECT_EQ(received, "first line\nsecond line\n");
        EXPECT_FALSE(stream->has_buffered_input());
        // Called directly, without the polling helper, because here would_block is the expected
        // answer: both lines are consumed and the pool is waiting.
        result = stream->receive(small);
        EXPECT_EQ(result.status, IoStatus::would_block);
        EXPECT_EQ(result.wait_events, POLLIN);

        send_all(*stream, "bye\n");
        EXPECT_EQ(receive_when_ready(*stream, small).status, IoStatus::closed) << close_notify;
    }
}
