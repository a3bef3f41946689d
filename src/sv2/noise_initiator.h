#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sv2/ellswift.h"
#include "sv2/noise_certificate.h"
#include "sv2/noise_cipher.h"
#include "sv2/noise_symmetric_state.h"

namespace sv2 {

// -> e: the ephemeral key.
constexpr size_t handshake_request_size = 64;
// <- e, ee, s, es, certificate: 64 + (64 + 16) + (74 + 16).
constexpr size_t handshake_reply_size = 234;

// The two ciphers a finished handshake leaves, each with its own counter.
struct NoiseTransport {
    CipherState send;
    CipherState receive;
};

// The miner's side of the Noise NX handshake, without I/O: it gives the
// bytes to send, is fed what arrives, and ends with the transport ciphers
// or one line on why the pool was refused. The pool's static key is taken
// only with a certificate signed by the authority key and valid now.
class NoiseInitiator {
public:
    enum class State { awaiting_reply, done, failed };

    NoiseInitiator(const Bytes32& authority_key, const RandomBytes& random);

    const std::vector<uint8_t>& request() const { return _request; }
    // Takes what it needs of the bytes for the reply and returns how many
    // it took; anything after the reply is the pool's first transport bytes.
    size_t receive(ByteView bytes, uint64_t now_unix);
    // The pool closed the connection: a failure unless the reply was whole.
    void connection_closed();

    State state() const { return _state; }
    const std::string& error() const { return _error; }
    // Once done: the certificate the pool showed, and the ciphers.
    const Certificate& certificate() const { return _certificate; }
    NoiseTransport take_transport();

private:
    void finish(uint64_t now_unix);
    void fail(std::string why);

    Bytes32 _authority_key;
    EllSwiftKey _ephemeral;
    NoiseSymmetricState _symmetric;
    std::vector<uint8_t> _request;
    std::vector<uint8_t> _reply;
    State _state = State::awaiting_reply;
    std::string _error;
    Certificate _certificate;
    std::optional<NoiseTransport> _transport;
};

}  // namespace sv2
