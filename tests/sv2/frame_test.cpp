/*
 * Checks how frames are laid out, sealed and opened again. A frame is sealed as an encrypted
 * header followed by a payload in chunks, each with its own authentication tag, and the opener
 * rebuilds frames from a byte stream cut at arbitrary places. Sender and receiver start from the
 * same key and must handle the frames in the same order. Damage, a wrong key or an excessive
 * length must stop the opener for good with a single error.
 */
#include "sv2/frame.h"

#include <gtest/gtest.h>

namespace {

using namespace sv2;

Bytes32 key_of(uint8_t fill) {
    Bytes32 key{};
    key.fill(fill);
    return key;
}

// The bytes run 3, 10, 17 and so on modulo 256, so lost or shifted bytes show in a comparison. The
// default type 0x15 is the 21 named in the size limit error below.
Frame frame_with(size_t payload_size, uint8_t type = 0x15) {
    Frame frame{channel_message_bit, type, std::vector<uint8_t>(payload_size)};
    for (size_t i = 0; i < payload_size; ++i)
        frame.payload[i] = uint8_t(i * 7 + 3);
    return frame;
}

TEST(sv2Frame, HeaderIsExtensionTypeMessageTypeAndA24BitLength) {
    // Integers are little-endian: 0x8001 becomes 01 80, and the three-byte length 0x123456 becomes
    // 56 34 12.
    const auto bytes = encode_frame_header({0x8001, 0x20, 0x123456});
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<uint8_t>{0x01, 0x80, 0x20, 0x56, 0x34, 0x12}));
    const FrameHeader back = decode_frame_header(bytes);
    EXPECT_EQ(back.extension_type, 0x8001);
    EXPECT_EQ(back.message_type, 0x20);
    EXPECT_EQ(back.payload_length, 0x123456u);
    // The top bit of the extension type alone marks a channel message, hence the pair 0x8000 and
    // 0x7fff.
    EXPECT_TRUE((Frame{0x8000, 0, {}}.for_channel()));
    EXPECT_FALSE((Frame{0x7fff, 0, {}}.for_channel()));
}

TEST(sv2Frame, SealedSizesFollowTheChunking) {
    // A sealed chunk is at most 65535 bytes, 16 of them the tag, which leaves 65519 for data. One
    // byte more opens a second chunk of 1 + 16 = 17 bytes; an empty payload has no chunk at all.
    const struct {
        size_t plain;
        size_t sealed;
    } sizes[] = {{0, 0}, {1, 17}, {65518, 65534}, {65519, 65535}, {65520, 65535 + 17}, {2 * 65519, 2 * 65535},
                 {2 * 65519 + 5, 2 * 65535 + 21}};
    for (const auto& size : sizes) {
        EXPECT_EQ(sealed_payload_size(size.plain), size.sealed) << size.plain;
        CipherState send(key_of(1));
        // The 22 bytes in front are the 6-byte header and its 16-byte tag.
        EXPECT_EQ(seal_frame(send, frame_with(size.plain)).size(), 22 + size.sealed) << size.plain;
    }
}

// Frames of every chunking case, fed whole, in odd pieces and a byte at a
// time, come out the same.
TEST(sv2Frame, OpensWhatWasSealedWhateverThePieces) {
    const std::vector<size_t> payloads = {0, 1, 49, 65519, 65520, 2 * 65519 + 3};
    CipherState send(key_of(2));
    std::vector<uint8_t> stream;
    for (size_t size : payloads) {
        // The low byte of the size serves as message type; it differs for all six sizes, so frames
        // out of order would show.
        const std::vector<uint8_t> sealed = seal_frame(send, frame_with(size, uint8_t(size)));
        stream.insert(stream.end(), sealed.begin(), sealed.end());
    }
    // 21 is one byte less than a sealed header, so the first header arrives in two pushes.
    for (size_t piece : {stream.size(), size_t(1000), size_t(21), size_t(1)}) {
        SCOPED_TRACE(piece);
        // One cipher state sealed the whole stream in order, so each pass needs a fresh one to
        // open it from the beginning.
        FrameOpener opener{CipherState(key_of(2))};
        std::vector<Frame> frames;
        for (size_t offset = 0; offset < stream.size(); offset += piece) {
            opener.push(ByteView(stream).subspan(offset, std::min(piece, stream.size() - offset)));
            // One push can complete several frames, as when the whole stream arrives at once.
            while (std::optional<Frame> frame = opener.next())
                frames.push_back(std::move(*frame));
        }
        ASSERT_FALSE(opener.failed()) << opener.error();
        ASSERT_EQ(frames.size(), payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(frames[i].message_type, uint8_t(payloads[i]));
            EXPECT_EQ(frames[i].extension_type, channel_message_bit);
            EXPECT_EQ(frames[i].payload, frame_with(payloads[i]).payload) << payloads[i];
        }
    }
}

TEST(sv2Frame, DamagedOrOversizedFramesEndTheStreamWithOneLine) {
    const struct {
        const char* name;
        size_t payload;
        // Offsets 0 to 21 are the sealed header, its tag from 6 on, and the payload starts at 22.
        // The second chunk starts at 22 + 65535, and a payload of 65600 leaves 81 bytes for it.
        // size_t(-1) alters nothing.
        size_t flip;  // byte of the sealed stream to alter
        uint32_t limit;
        const char* error;
    } cases[] = {
        {"header ciphertext", 10, 2, max_received_payload, "a frame header failed its authentication"},
        {"header tag", 10, 21, max_received_payload, "a frame header failed its authentication"},
        {"payload", 10, 25, max_received_payload, "a frame payload failed its authentication"},
        {"second chunk", 65600, 22 + 65535 + 3, max_received_payload, "a frame payload failed its authentication"},
        {"over the limit", 101, size_t(-1), 100, "a frame of 101 bytes (message type 21) is over the limit of 100"},
    };
    for (const auto& c : cases) {
        CipherState send(key_of(3));
        std::vector<uint8_t> stream = seal_frame(send, frame_with(c.payload));
        // A good frame follows the bad one, so that an opener which skipped the damage and went on
        // would be caught.
        const std::vector<uint8_t> after = seal_frame(send, frame_with(4));
        stream.insert(stream.end(), after.begin(), after.end());
        if (c.flip != size_t(-1))
            stream[c.flip] ^= 0x10;
        FrameOpener opener(CipherState(key_of(3)), c.limit);
        opener.push(stream);
        EXPECT_FALSE(opener.next().has_value()) << c.name;
        EXPECT_EQ(opener.error(), c.error) << c.name;
        opener.push(after);
        EXPECT_FALSE(opener.next().has_value()) << c.name << ": nothing is read after a bad frame";
    }
}

TEST(sv2Frame, AFrameFromAnotherKeyIsRefused) {
    CipherState send(key_of(4));
    FrameOpener opener{CipherState(key_of(5))};
    opener.push(seal_frame(send, frame_with(3)));
    // The error is read without a call to next(), so push must already have tried to open the
    // header.
    EXPECT_EQ(opener.error(), "a frame header failed its authentication");
}

}  // namespace
