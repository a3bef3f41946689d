/*
 * Checks how LineFramer turns a byte stream into lines. Each push returns the lines completed by
 * its bytes and the number of overlong lines skipped, while an unfinished line waits in the framer
 * for the next push. The tests cut the same stream at many places, since the result must not
 * depend on the cuts, and check that reset drops the state held between pushes.
 */
#include "net/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

LineFramer::Framed push(LineFramer& framer, const std::string& text) {
    return framer.push(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Every way of cutting the same stream gives the same lines.
TEST(LineFramerTest, LinesDoNotDependOnWhereReceivesEnd) {
    const std::string stream = "{\"a\":1}\n\n{\"b\":2}\r\nlast-without-feed";
    // Only the LF is taken off: the empty line counts as a line and the CR stays. The last 17
    // bytes have no LF, so they stay buffered and are not a line yet.
    const std::vector<std::string> expected = {"{\"a\":1}", "", "{\"b\":2}\r"};
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        LineFramer framer;
        std::vector<std::string> lines;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const LineFramer::Framed framed = push(framer, stream.substr(at, piece));
            EXPECT_EQ(framed.lines_skipped, 0u);
            lines.insert(lines.end(), framed.lines.begin(), framed.lines.end());
        }
        EXPECT_EQ(lines, expected) << "pieces of " << piece;
        EXPECT_EQ(framer.buffered(), std::string("last-without-feed").size());
    }
}

TEST(LineFramerTest, LongestLineIsKeptAndLongerOnesAreSkippedToTheirEnd) {
    // The limit counts the text without its LF, so a line of exactly this length is still kept.
    const std::string longest(LineFramer::max_line_length, 'x');
    const std::string too_long(LineFramer::max_line_length + 1, 'y');
    const struct {
        size_t piece;
    } cuts[] = {{1}, {4096}, {100000}};
    for (const auto& cut : cuts) {
        LineFramer framer;
        // The last line is two overlong texts with no LF between them. It counts as one skipped
        // line, which makes two in all and not three.
        const std::string stream = longest + "\n" + too_long + "\nafter\n" + too_long + too_long + "\n";
        std::vector<std::string> lines;
        size_t skipped = 0;
        for (size_t at = 0; at < stream.size(); at += cut.piece) {
            const LineFramer::Framed framed = push(framer, stream.substr(at, cut.piece));
            lines.insert(lines.end(), framed.lines.begin(), framed.lines.end());
            skipped += framed.lines_skipped;
        }
        EXPECT_EQ(lines, (std::vector<std::string>{longest, "after"})) << cut.piece;
        EXPECT_EQ(skipped, 2u) << cut.piece;
        EXPECT_EQ(framer.buffered(), 0u);
    }
}

TEST(LineFramerTest, ResetForgetsAPartialLineAndASkip) {
    LineFramer framer;
    push(framer, "{\"half\":");
    framer.reset();
    // Without the reset the two pushes would join into the line {\"half\":1}.
    EXPECT_EQ(push(framer, "1}\n").lines, std::vector<std::string>{"1}"});

    // This line is already too long but has not ended, so the framer is in the middle of a skip.
    // Without the reset, \"next\" would be dropped as the tail of that line.
    push(framer, std::string(LineFramer::max_line_length + 5, 'z'));
    framer.reset();
    EXPECT_EQ(push(framer, "next\n").lines, std::vector<std::string>{"next"});
}

}  // namespace
