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
            for (auto& line : input.take(bytes)) lines.push_back(std::move(line));
        }
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}
