/*
 * Checks engine::InputLines, which turns the byte chunks passed to take() into complete lines. It
 * carries a partial line over to the next chunk and returns nothing for a line without its line
 * feed. It leaves out blank, whitespace-only and invalid UTF-8 lines and keeps a carriage return
 * as text. With a callback, it reports a line past maxLineBytes once and skips it.
 */
#include "engine/StandardInput.hpp"

#include <gtest/gtest.h>

using engine::InputLines;

TEST(InputLinesTest, CutsCommandLinesAsTheHostSendsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"two commands in one read", {"{\"cmd\":\"start\"}\n{\"cmd\":\"stop\"}\n"},
         {"{\"cmd\":\"start\"}", "{\"cmd\":\"stop\"}"}},
        {"a line split across reads", {"{\"cmd\":", "\"stop\"}", "\n"}, {"{\"cmd\":\"stop\"}"}},
        {"blank lines and lines of spaces, tabs and wide spaces are skipped",
         {"\n  \t\n\xE3\x80\x80\n x \n"}, {" x "}},
        {"a carriage return stays part of the line", {"{}\r\n\r\n"}, {"{}\r", "\r"}},
        {"invalid UTF-8 is dropped", {"\xFF\xFE\n{}\n"}, {"{}"}},
        {"the last line without a line feed is never complete", {"{\"cmd\":\"start\"}"}, {}},
    };
    for (const auto& c : cases) {
        InputLines input;
        std::vector<std::string> lines;
        for (const auto& bytes : c.reads) {
            // A line may complete in a later take, so lines are gathered across all the reads of a
            // case.
            for (auto& line : input.take(bytes)) lines.push_back(std::move(line));
        }
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// A line past the limit is skipped, reported once as it passes it, and the commands behind it
// come through; a line of the limit's length is still a command. A 100 MB line, sent as the
// reader gets it (4 KiB at a time), is never held whole.
TEST(InputLinesTest, LinesPastTheLimitAreSkippedAndReportedOnce) {
    const std::string stop = "{\"cmd\":\"stop\"}";
    // Pads the stop command with spaces up to bytes: the 14-byte command plus 4,082 spaces makes
    // the 4,096-byte head.
    const auto padded = [&](size_t bytes) { return stop + std::string(bytes - stop.size(), ' '); };
    const struct {
        const char* name;
        size_t lineBytes;
        bool command;
    } cases[] = {
        {"a line of the limit", InputLines::maxLineBytes, true},
        {"one byte past the limit", InputLines::maxLineBytes + 1, false},
        {"a line of 100 MB", size_t{100} << 20, false},
    };
    for (const auto& c : cases) {
        int reports = 0;
        InputLines input([&] { ++reports; });
        std::vector<std::string> lines;
        const std::string head = padded(4096);
        // The rest of the line is 'x' bytes, so the long line is never skipped as blank.
        const std::string block(4096, 'x');
        for (auto& line : input.take(head)) lines.push_back(std::move(line));
        // Sends the rest in 4 KiB blocks, with the last block cut to what remains, so the line is
        // exactly lineBytes long. The 100 MB line is 25,600 blocks, counting the head.
        for (size_t sent = head.size(); sent < c.lineBytes; sent += block.size()) {
            for (auto& line : input.take(std::string_view(block).substr(0, std::min(block.size(), c.lineBytes - sent))))
                lines.push_back(std::move(line));
        }
        for (auto& line : input.take("\n" + stop + "\n")) lines.push_back(std::move(line));
        // The line feed ends the long line; only an accepted long line adds an entry before the
        // stop.
        ASSERT_EQ(lines.size(), c.command ? 2u : 1u) << c.name;
        EXPECT_EQ(lines.back(), stop) << c.name;
        if (c.command) {
            EXPECT_EQ(lines.front().size(), c.lineBytes) << c.name;
        }
        EXPECT_EQ(reports, c.command ? 0 : 1) << c.name;
    }
}
