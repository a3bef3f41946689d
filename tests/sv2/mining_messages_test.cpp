/*
 * Checks the translation between mining messages and frames, and the field reader and writer
 * beneath it. Round trips show that encoder and decoder agree, while layouts in hex pin them to
 * fixed bytes. Malformed payloads must give no message but an error that names the message and the
 * field, whereas frames of another extension or an unhandled type must come back as OtherMessage
 * without an error. The last test uses the reader and writer directly for long sequences and byte
 * strings.
 */
#include "sv2/mining_messages.h"

#include <gtest/gtest.h>

#include "support/test_hex.h"
#include "sv2/wire.h"

namespace {

using namespace sv2;

// Consecutive bytes, so 0xa0 gives a0 to bf. Unlike a single repeated value, this reveals reversed
// or shifted bytes.
Bytes32 filled(uint8_t first) {
    Bytes32 value{};
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = uint8_t(first + i);
    return value;
}

// NewMiningJob appears twice, with and without min_ntime, because the optional field changes the
// layout. A message type added to the protocol code needs an entry here to be covered by the round
// trip.
std::vector<Message> one_of_each() {
    return {
        SetupConnection{0, 2, 2, requires_standard_jobs | requires_version_rolling, "pool.example", 3336, "Palvoren",
                        "cpu", "1.0", ""},
        SetupConnectionSuccess{2, requires_fixed_version},
        SetupConnectionError{requires_work_selection, "unsupported-feature-flags"},
        Reconnect{"backup.example", 34255},
        OpenStandardMiningChannel{7, "account.worker1", 12.5e6f, filled(0xa0)},
        OpenStandardMiningChannelSuccess{7, 3, filled(1), {0xde, 0xad}, 9},
        OpenMiningChannelError{7, "unknown-user"},
        NewMiningJob{3, 11, std::nullopt, 0x20000000, filled(0x40)},
        NewMiningJob{3, 12, 1700000000u, 0x20000000, filled(0x41)},
        UpdateChannel{3, 1.0e9f, filled(0x50)},
        UpdateChannelError{3, "max-target-out-of-range"},
        CloseChannel{3, "shutting down"},
        SubmitSharesStandard{3, 100, 11, 0xcafebabe, 1700000001u, 0x20ffe000},
        SubmitSharesSuccess{3, 100, 10, 1ull << 40},
        SubmitSharesError{3, 101, "stale-share"},
        SetNewPrevHash{3, 11, filled(0x60), 1700000000u, 0x1703a30c},
        SetTarget{3, filled(0x70)},
    };
}

TEST(sv2MiningMessages, EveryMessageSurvivesEncodeAndDecode) {
    for (const Message& message : one_of_each()) {
        const Frame frame = encode_message(message);
        SCOPED_TRACE(message_name(frame.message_type));
        const DecodedMessage decoded = decode_message(frame);
        // The assertion must come first: the next line dereferences the optional message, which is
        // empty after a failed decode.
        ASSERT_TRUE(decoded.message) << decoded.error;
        EXPECT_EQ(*decoded.message, message);
    }
}

// Byte layouts written out by hand from the field tables, so an order or
// width mistake shared by encoder and decoder still shows.
TEST(sv2MiningMessages, LayoutsAreTheProtocols) {
    // A string is one length byte and its characters: "h" is 01 68, and the empty string just 00.
    // The port 3336 is 0x0d08 and goes out as 08 0d.
    const Frame setup = encode_message(SetupConnection{0, 2, 2, 5, "h", 3336, "v", "hw", "", "d"});
    EXPECT_EQ(setup.extension_type, 0);
    EXPECT_EQ(setup.message_type, 0x00);
    EXPECT_EQ(hex_from_bytes(setup.payload.data(), setup.payload.size()),
              "00" "0200" "0200" "05000000" "0168" "080d" "0176" "026877" "00" "0164");

    // The option is a flag byte, 01, followed by the value. The 17 bytes checked are 4 + 4 for the
    // ids, 1 + 4 for the option and 4 for the version; the 32-byte merkle root follows.
    const Frame job = encode_message(NewMiningJob{0x01020304, 0x0a, 0x11223344u, 0x20000004, filled(0)});
    EXPECT_EQ(job.extension_type, channel_message_bit);
    EXPECT_EQ(job.message_type, 0x15);
    EXPECT_EQ(hex_from_bytes(job.payload.data(), 17), "04030201" "0a000000" "01" "44332211" "04000020");
    EXPECT_EQ(job.payload.size(), 17u + 32u);
    // Without a value the option is the single byte 00, so the version starts four bytes earlier
    // and the same fields end at 13.
    const Frame future = encode_message(NewMiningJob{1, 2, std::nullopt, 3, filled(0)});
    EXPECT_EQ(hex_from_bytes(future.payload.data(), 13), "01000000" "02000000" "00" "03000000");

    // 1.0f is 0x3f800000 as an IEEE 754 float, sent low byte first like the integers.
    const Frame open = encode_message(OpenStandardMiningChannel{1, "u", 1.0f, filled(0)});
    EXPECT_EQ(open.extension_type, 0);
    EXPECT_EQ(hex_from_bytes(open.payload.data(), 10), "01000000" "0175" "0000803f");

    const Frame success = encode_message(OpenStandardMiningChannelSuccess{1, 2, filled(0), {0xab}, 4});
    // The first 40 bytes are two 4-byte ids and the 32-byte target. What remains is the prefix
    // with its length byte, then the group channel id.
    EXPECT_EQ(hex_from_bytes(success.payload.data() + 40, success.payload.size() - 40), "01ab" "04000000");

    const Frame prev = encode_message(SetNewPrevHash{1, 2, filled(0x80), 0x11223344, 0x1d00ffff});
    EXPECT_EQ(prev.message_type, 0x20);
    // Here too 40 bytes come first, two ids and the previous hash, so the time and the compact
    // target are compared.
    EXPECT_EQ(hex_from_bytes(prev.payload.data() + 40, 8), "44332211" "ffff001d");

    const Frame shares = encode_message(SubmitSharesSuccess{1, 2, 3, 0x0102030405060708ull});
    EXPECT_EQ(shares.message_type, 0x1c);
    EXPECT_EQ(hex_from_bytes(shares.payload.data(), shares.payload.size()),
              "01000000" "02000000" "03000000" "0807060504030201");
    EXPECT_EQ(encode_message(SubmitSharesStandard{}).message_type, 0x1a);
    EXPECT_EQ(encode_message(SubmitSharesError{}).message_type, 0x1d);
    EXPECT_EQ(encode_message(SetTarget{}).message_type, 0x21);
    EXPECT_EQ(encode_message(Reconnect{}).extension_type, 0);
    EXPECT_EQ(encode_message(CloseChannel{}).extension_type, channel_message_bit);
}

// Bypasses the encoder, so a payload may break the rules of its type. The extension stays 0 even
// for channel messages, which the decoder accepts.
Frame frame_of(uint8_t type, const std::string& hex, uint16_t extension = 0) {
    return Frame{extension, type, bytes_from_hex(hex)};
}

TEST(sv2MiningMessages, MalformedPayloadsGiveOneLineNamingTheField) {
    // 64 hex digits, 32 bytes.
    const std::string zeros32(64, '0');
    // The inputs fail at different places. Type 0x01 needs 2 + 4 bytes, so a seventh is left over;
    // the string announces 5 bytes but has 2; an option flag may be 0 or 1, not 2; the prefix
    // length 0x21 is 33, one over its limit; and 62 hex digits give a target of 31 bytes.
    const struct {
        const char* name;
        Frame frame;
        const char* error;
    } cases[] = {
        {"empty", frame_of(0x01, ""), "SetupConnection.Success: used_version runs past the end of the message"},
        {"short integer", frame_of(0x01, "020000"), "SetupConnection.Success: flags runs past the end"},
        {"trailing byte", frame_of(0x01, "020000000000" "00"), "SetupConnection.Success: 1 bytes after the last field"},
        {"string past the end", frame_of(0x04, "05" "6162"), "Reconnect: new_host runs past the end"},
        {"control character in an error code", frame_of(0x1d, "01000000" "02000000" "02" "610a"),
         "SubmitShares.Error: error_code holds a control character"},
        {"option with two values", frame_of(0x15, "01000000" "02000000" "02"), "NewMiningJob: min_ntime is an option with 2"},
        {"option cut short", frame_of(0x15, "01000000" "02000000" "01" "0000"), "NewMiningJob: min_ntime runs past"},
        {"prefix over 32 bytes",
         frame_of(0x11, "01000000" "02000000" + zeros32 + "21" + std::string(66, '0') + "00000000"),
         "OpenStandardMiningChannel.Success: extranonce_prefix is 33 bytes, over its limit of 32"},
        {"target cut short", frame_of(0x21, "01000000" + std::string(62, '0')), "SetTarget: maximum_target runs past"},
        {"close with a bad reason", frame_of(0x18, "01000000" "01" "7f"), "CloseChannel: reason_code holds a control"},
    };
    for (const auto& c : cases) {
        const DecodedMessage decoded = decode_message(c.frame);
        EXPECT_FALSE(decoded.message) << c.name;
        // Searching backwards from position 0 can match only at the start, so the expected text
        // may be just the beginning of the error.
        EXPECT_EQ(decoded.error.rfind(c.error, 0), 0u) << c.name << ": " << decoded.error;
    }
}

TEST(sv2MiningMessages, FramesItDoesNotReadAreHandedBackForTheReceiver) {
    // The first two carry type numbers that are read under extension 0, and differ by their
    // extension: 0x8abc is the channel bit plus 0x0abc. The others have types without a message
    // here. The two-byte payload is not examined, so it causes no error.
    const struct {
        uint16_t extension;
        uint8_t type;
    } others[] = {{0x0001, 0x00}, {0x8abc, 0x15}, {0x0000, 0x19}, {0x0000, 0x1f}, {0x0000, 0xff}};
    for (const auto& other : others) {
        const DecodedMessage decoded = decode_message(frame_of(other.type, "0102", other.extension));
        ASSERT_TRUE(decoded.message);
        EXPECT_EQ(*decoded.message, Message(OtherMessage{other.extension, other.type}));
    }
    // The channel bit only routes: a job without it is still read.
    Frame job = encode_message(NewMiningJob{1, 2, 3u, 4, filled(5)});
    job.extension_type = 0;
    EXPECT_TRUE(decode_message(job).message.has_value());
}

TEST(sv2Wire, SequencesAndLongByteStringsAreBounded) {
    WireWriter writer;
    writer.seq0_255_u256({filled(1), filled(2)});
    writer.seq0_64k_u256({filled(3)});
    writer.b0_64k(std::vector<uint8_t>(300, 7));
    const std::vector<uint8_t> bytes = writer.take();
    // The short sequence has a one-byte count and two 32-byte values; the long one has a two-byte
    // count and one value; the byte string has a two-byte length and 300 bytes.
    EXPECT_EQ(bytes.size(), 1 + 64 + 2 + 32 + 2 + 300u);

    WireReader reader(bytes);
    EXPECT_EQ(reader.seq0_255_u256("path"), (std::vector<Bytes32>{filled(1), filled(2)}));
    EXPECT_EQ(reader.seq0_64k_u256("other"), std::vector<Bytes32>{filled(3)});
    EXPECT_EQ(reader.b0_64k("blob"), std::vector<uint8_t>(300, 7));
    // An empty result from finish() means that no read failed and no bytes were left over.
    EXPECT_EQ(reader.finish(), "");

    // A count far beyond what follows is refused before anything is held.
    const std::vector<uint8_t> huge_count = {0xff, 0xff, 1, 2, 3};
    WireReader lying(huge_count);
    EXPECT_TRUE(lying.seq0_64k_u256("path").empty());
    EXPECT_EQ(lying.finish(), "path runs past the end of the message");
    WireReader short_blob(huge_count);
    short_blob.b0_64k("blob");
    EXPECT_EQ(short_blob.finish(), "blob runs past the end of the message");
    // After the first problem, the rest read as zero and the first is kept.
    WireReader after(std::vector<uint8_t>{1});
    EXPECT_EQ(after.u32("a"), 0u);
    EXPECT_EQ(after.u8("b"), 0u);
    EXPECT_EQ(after.finish(), "a runs past the end of the message");
}

}  // namespace
