/*
 * Exercises the initiator's side of the sv2 Noise handshake, and the cipher, HKDF and certificate
 * helpers beneath it, without a socket: messages pass as byte vectors. A Handshake object builds
 * both ends and already holds the pool's reply, so a test can damage, split or cut that reply
 * before giving it to the initiator. The time is an argument of receive, which makes the validity
 * checks repeatable. The initiator goes from awaiting_reply to done or failed, and a finished one
 * hands over a transport whose two directions count their messages separately.
 */
#include "sv2/noise_initiator.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "support/noise_responder.h"
#include "support/schnorr_signer.h"

namespace {

using namespace sv2;

// Fixed so that times in the expected errors are exact: an expiry of now - 1 must read as
// 1799999999.
constexpr uint64_t now = 1'800'000'000;

Bytes32 key_of(uint8_t fill) {
    Bytes32 key{};
    key.fill(fill);
    return key;
}

// Valid for an hour on either side of now, from 1799996400 to 1800003600, which still fits in 32
// bits.
PoolIdentity pool_identity() {
    PoolIdentity identity;
    identity.static_secret = key_of(0x11);
    identity.authority_secret = key_of(0x22);
    identity.valid_from = uint32_t(now - 3600);
    identity.not_valid_after = uint32_t(now + 3600);
    return identity;
}

// A miner and a pool: the miner's request, the pool's reply.
struct Handshake {
    // Runs the exchange up to the reply and leaves receiving it to the test. A refused request is
    // a non-fatal failure, since a constructor cannot use ASSERT, and it leaves reply empty.
    explicit Handshake(const PoolIdentity& identity, const Bytes32& authority_key)
        : initiator(authority_key, system_random_bytes), responder(identity, system_random_bytes) {
        std::optional<std::vector<uint8_t>> answer = responder.respond(initiator.request());
        EXPECT_TRUE(answer.has_value());
        if (answer)
            reply = *answer;
    }
    // Derives the trusted key from the identity's own authority secret, so here the miner trusts
    // whoever signed the certificate.
    explicit Handshake(const PoolIdentity& identity = pool_identity())
        : Handshake(identity, schnorr_public_key(identity.authority_secret)) {}

    NoiseInitiator initiator;
    NoiseResponder responder;
    std::vector<uint8_t> reply;
};

TEST(sv2NoiseHandshake, MessagesHaveTheirFixedSizes) {
    Handshake handshake;
    EXPECT_EQ(handshake.initiator.request().size(), 64u);
    EXPECT_EQ(handshake.reply.size(), 234u);
}

TEST(sv2NoiseHandshake, CompletesAndBothSidesTalkThroughTheTransport) {
    Handshake handshake;
    EXPECT_EQ(handshake.initiator.receive(handshake.reply, now), handshake.reply.size());
    ASSERT_EQ(handshake.initiator.state(), NoiseInitiator::State::done) << handshake.initiator.error();
    EXPECT_EQ(handshake.initiator.certificate().not_valid_after, now + 3600);

    NoiseTransport miner = handshake.initiator.take_transport();
    NoiseTransport pool = handshake.responder.transport();
    // The counters of both ends must advance together, or the second round would no longer open.
    for (int round = 0; round < 3; ++round) {
        const std::vector<uint8_t> up = {1, 2, 3, uint8_t(round)};
        const std::optional<std::vector<uint8_t>> received = pool.receive.decrypt({}, miner.send.encrypt({}, up));
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, up);
        const std::vector<uint8_t> down(100, uint8_t(round));
        const std::vector<uint8_t> sealed = pool.send.encrypt({}, down);
        // The extra 16 bytes are the authentication tag: 100 bytes of plaintext give 116.
        EXPECT_EQ(sealed.size(), down.size() + 16);
        EXPECT_EQ(miner.receive.decrypt({}, sealed), down);
    }
    // Three messages went each way and each direction counts alone; a shared counter would stand
    // at 6.
    EXPECT_EQ(miner.send.nonce(), 3u);
    EXPECT_EQ(miner.receive.nonce(), 3u);
}

TEST(sv2NoiseHandshake, ReplyMayArriveInPiecesAndTransportBytesAfterItAreLeft) {
    Handshake handshake;
    std::vector<uint8_t> stream = handshake.reply;
    stream.insert(stream.end(), {9, 9, 9});
    size_t taken = 0;
    // Feeds 237 single bytes. The initiator has to keep the partial reply between calls, and must
    // not take the three bytes after it, which the caller still needs for the transport.
    for (size_t i = 0; i < stream.size(); ++i)
        taken += handshake.initiator.receive(ByteView(stream).subspan(i, 1), now);
    EXPECT_EQ(taken, handshake.reply.size());
    EXPECT_EQ(handshake.initiator.state(), NoiseInitiator::State::done) << handshake.initiator.error();
    // A close after completion must not turn a finished handshake into a failed one.
    handshake.initiator.connection_closed();
    EXPECT_EQ(handshake.initiator.state(), NoiseInitiator::State::done);
}

TEST(sv2NoiseHandshake, WindowEndsAreInclusive) {
    // The exact first and last valid second. The "expired" and "not yet valid" cases below lie one
    // second outside the window.
    for (uint64_t at : {now - 3600, now + 3600}) {
        Handshake handshake;
        handshake.initiator.receive(handshake.reply, at);
        EXPECT_EQ(handshake.initiator.state(), NoiseInitiator::State::done) << at;
    }
}

// One way to spoil a handshake: identity is applied before the pool replies, reply to the finished
// bytes. The error need only be part of the initiator's message.
struct Refusal {
    const char* name;
    std::function<void(PoolIdentity&)> identity;
    std::function<void(std::vector<uint8_t>&)> reply;
    bool wrong_authority;
    const char* error;
};

TEST(sv2NoiseHandshake, RefusesForgedExpiredAndDamagedReplies) {
    // Generic, so that one lambda converts to both function types in Refusal.
    const auto nothing = [](auto&) {};
    // In the reply the ephemeral key fills bytes 0 to 63, the encrypted static key and its tag 64
    // to 143, the certificate and its tag 144 to 233 (74 + 16 bytes). A changed ephemeral key
    // shows up at the static key, the first part that carries a tag. alter_certificate acts after
    // signing and so breaks the signature, while dates set on the identity are signed as they
    // stand and reach the date check.
    const std::vector<Refusal> cases = {
        {"signature altered", [](PoolIdentity& p) { p.alter_certificate = [](Certificate& c) { c.signature[40] ^= 1; }; },
         nothing, false, "not signed by the authority key"},
        {"window widened after signing",
         [](PoolIdentity& p) { p.alter_certificate = [](Certificate& c) { ++c.not_valid_after; }; }, nothing, false,
         "not signed by the authority key"},
        {"another authority's key", nothing, nothing, true, "not signed by the authority key"},
        {"expired", [](PoolIdentity& p) { p.not_valid_after = uint32_t(now - 1); }, nothing, false,
         "certificate expired at 1799999999"},
        {"not yet valid", [](PoolIdentity& p) { p.valid_from = uint32_t(now + 1); }, nothing, false,
         "valid only from 1800000001"},
        {"pool ephemeral key altered", nothing, [](std::vector<uint8_t>& r) { r[5] ^= 0x80; }, false,
         "static key failed its authentication"},
        {"static key ciphertext altered", nothing, [](std::vector<uint8_t>& r) { r[70] ^= 1; }, false,
         "static key failed its authentication"},
        {"static key tag altered", nothing, [](std::vector<uint8_t>& r) { r[143] ^= 1; }, false,
         "static key failed its authentication"},
        {"certificate ciphertext altered", nothing, [](std::vector<uint8_t>& r) { r[150] ^= 1; }, false,
         "certificate failed its authentication"},
        {"certificate tag altered", nothing, [](std::vector<uint8_t>& r) { r[233] ^= 1; }, false,
         "certificate failed its authentication"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        PoolIdentity identity = pool_identity();
        refusal.identity(identity);
        // With wrong_authority the pool still signs with its own secret; what differs is the key
        // the miner trusts.
        const Bytes32 authority = schnorr_public_key(refusal.wrong_authority ? key_of(0x33) : identity.authority_secret);
        Handshake handshake(identity, authority);
        refusal.reply(handshake.reply);
        handshake.initiator.receive(handshake.reply, now);
        EXPECT_EQ(handshake.initiator.state(), NoiseInitiator::State::failed);
        EXPECT_NE(handshake.initiator.error().find(refusal.error), std::string::npos) << handshake.initiator.error();
    }
}

TEST(sv2NoiseHandshake, TruncatedReplyFailsWhenThePoolCloses) {
    // Nothing at all, the ephemeral key alone, and one byte short of the whole. A short reply is
    // not an error by itself: the initiator waits until it is told of the close.
    for (size_t length : {size_t(0), size_t(64), size_t(233)}) {
        Handshake handshake;
        handshake.initiator.receive(ByteView(handshake.reply).first(length), now);
        EXPECT_EQ(handshake.initiator.state(), NoiseInitiator::State::awaiting_reply);
        handshake.initiator.connection_closed();
        EXPECT_EQ(handshake.initiator.state(), NoiseInitiator::State::failed);
        EXPECT_EQ(handshake.initiator.error(), "the pool closed the connection after " + std::to_string(length) +
                                                   " of the 234 bytes of its handshake reply");
    }
}

TEST(sv2NoiseHandshake, PoolRefusesARequestOfAnotherSize) {
    NoiseResponder responder(pool_identity(), system_random_bytes);
    // One byte less than the 64 of a real request.
    EXPECT_FALSE(responder.respond(std::vector<uint8_t>(63)).has_value());
}

TEST(sv2CipherState, FailedTagLeavesTheCounterAndTheNextMessageStillOpens) {
    // Equal keys, with both counters at 0, make these the two ends of one direction.
    CipherState sender(key_of(7));
    CipherState receiver(key_of(7));
    const std::vector<uint8_t> first = sender.encrypt({}, std::vector<uint8_t>{1, 2, 3});
    const std::vector<uint8_t> second = sender.encrypt({}, std::vector<uint8_t>{4, 5});
    EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + 2), std::vector<uint8_t>(second.begin(), second.begin() + 2));

    std::vector<uint8_t> damaged = first;
    damaged.back() ^= 1;
    EXPECT_FALSE(receiver.decrypt({}, damaged));
    EXPECT_FALSE(receiver.decrypt(std::vector<uint8_t>{0}, first)) << "associated data is authenticated";
    EXPECT_FALSE(receiver.decrypt({}, std::vector<uint8_t>(15))) << "shorter than a tag";
    // The second message was sealed under nonce 1 while the receiver still expects 0.
    EXPECT_FALSE(receiver.decrypt({}, second)) << "out of order";
    // Four refusals have not moved the counter; had one advanced it, the first message could not
    // open below.
    EXPECT_EQ(receiver.nonce(), 0u);
    EXPECT_EQ(receiver.decrypt({}, first), (std::vector<uint8_t>{1, 2, 3}));
    // The success moved the counter to 1, so the same bytes no longer match. This refusal must
    // leave it at 1 for the second message.
    EXPECT_FALSE(receiver.decrypt({}, first)) << "a replay";
    EXPECT_EQ(receiver.decrypt({}, second), (std::vector<uint8_t>{4, 5}));
}

// HKDF by its HMAC definition, independently of the KDF call it is built on.
std::pair<Bytes32, Bytes32> hkdf_by_hmac(const Bytes32& chaining_key, const std::vector<uint8_t>& material) {
    auto hmac = [](const Bytes32& key, const std::vector<uint8_t>& data) {
        Bytes32 out{};
        unsigned int length = 0;
        HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &length);
        return out;
    };
    // The extract step: the chaining key is the HMAC key and the material its message. Expansion
    // then gives HMAC(temp, 0x01) and HMAC(temp, first output followed by 0x02).
    const Bytes32 temp = hmac(chaining_key, material);
    const Bytes32 first = hmac(temp, {1});
    std::vector<uint8_t> second_input(first.begin(), first.end());
    second_input.push_back(2);
    return {first, hmac(temp, second_input)};
}

TEST(sv2NoiseHkdf, MatchesItsHmacDefinition) {
    // Empty material matters because Noise derives its transport keys from a zero-length input.
    for (const std::vector<uint8_t>& material : {std::vector<uint8_t>{}, std::vector<uint8_t>(32, 0xab)})
        EXPECT_EQ(hkdf2(key_of(0x5c), material), hkdf_by_hmac(key_of(0x5c), material)) << material.size();
}

TEST(sv2Certificate, SerialisesLittleEndianAndSignsTheServerKey) {
    Certificate certificate;
    certificate.version = 0x0102;
    certificate.valid_from = 0x03040506;
    certificate.not_valid_after = 0x0708090a;
    certificate.signature.fill(0xee);
    const auto wire = serialize_certificate(certificate);
    // Version 0x0102 becomes 02 01, then come the two four-byte times. The eleventh byte is
    // already the signature's first, so no padding lies between.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 11),
              (std::vector<uint8_t>{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0a, 0x09, 0x08, 0x07, 0xee}));
    const Certificate back = parse_certificate(wire);
    EXPECT_EQ(back.version, certificate.version);
    EXPECT_EQ(back.not_valid_after, certificate.not_valid_after);
    EXPECT_EQ(back.signature, certificate.signature);

    // The signature cannot cover itself: the message is the hash of the ten bytes before it and
    // the 32-byte server key, 42 bytes in all.
    std::vector<uint8_t> signed_fields(wire.begin(), wire.begin() + 10);
    const Bytes32 server = key_of(0x44);
    signed_fields.insert(signed_fields.end(), server.begin(), server.end());
    EXPECT_EQ(certificate_message(certificate, server), sha256(signed_fields));
    EXPECT_NE(certificate_message(certificate, key_of(0x45)), certificate_message(certificate, server));
}

}  // namespace
