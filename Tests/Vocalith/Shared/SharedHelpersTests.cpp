/*
 * Exercises small shared helpers: JSON float printing and sorted dumping, an Error subclass's two
 * renderings, a thread-safe Channel, folder paths taken from the environment, and UUID strings.
 * Most tests feed fixed inputs and compare exact text. The Channel test runs a producer thread
 * against a consumer on the main thread.
 */
#include "Vocalith/Shared/Channel.hpp"
#include "Base/Error.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Base/Json.hpp"
#include "Vocalith/Shared/UUID.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <thread>

using namespace vocalith;

TEST(JsonTest, FloatsPrintInShortestThirtyTwoBitForm) {
    // Each float prints as its shortest 32-bit round-trip text, so 0.95f gives "0.95" and not a
    // longer double expansion. Whole values keep ".0", and exponents carry a sign and at least two
    // digits.
    const struct { float value; const char* text; } cases[] = {
        {0.95f, "0.95"}, {0.1f, "0.1"}, {1.0f, "1.0"}, {-2.5f, "-2.5"},
        {16000.0f, "16000.0"}, {3.4028235e38f, "3.4028235e+38"}, {1e-7f, "1e-07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumpJson(jsonFloat(c.value)), c.text) << c.value;
        // Parsing the text back as a double and narrowing it to float must give the same float,
        // which shows the short form loses nothing.
        EXPECT_EQ(static_cast<float>(jsonFloat(c.value).get<double>()), c.value);
    }
    EXPECT_EQ(dumpJson(jsonDouble(0.95)), "0.95");
}

TEST(JsonTest, ObjectKeysAreSortedAndNonFiniteNumbersRefused) {
    Json event = {{"type", "final"}, {"confidence", jsonFloat(0.5f)}, {"audio", 1}};
    // Keys come out in sorted order, not insertion order, with no spaces between tokens.
    EXPECT_EQ(dumpJson(event), R"({"audio":1,"confidence":0.5,"type":"final"})");
    Json bad = {{"nested", {{"x", jsonFloat(std::numeric_limits<float>::quiet_NaN())}}}};
    // containsNonFinite searches nested objects and arrays, and dumpJson throws invalid_argument
    // rather than writing NaN or infinity.
    EXPECT_TRUE(containsNonFinite(bad));
    EXPECT_THROW(dumpJson(bad), std::invalid_argument);
    EXPECT_THROW(dumpJson(Json::array({jsonDouble(INFINITY)})), std::invalid_argument);
}

namespace {
class SampleError : public Error {
public:
    explicit SampleError(std::string message)
        : Error("Processing failed: " + message), message_(std::move(message)) {}
    // plainText gives the case name with the message quoted and escaped, while what() keeps the
    // raw message behind the "Processing failed: " prefix.
    std::string plainText() const override { return caseWithString("processingFailed", message_); }
private:
    std::string message_;
};
}  // namespace

TEST(ErrorTest, DescriptionAndPlainTextDiffer) {
    SampleError error("disk \"full\"\n");
    EXPECT_STREQ(error.what(), "Processing failed: disk \"full\"\n");
    EXPECT_EQ(error.plainText(), R"(processingFailed("disk \"full\"\n"))");
    EXPECT_EQ(Error::caseWithValue("invalidShape", "3"), "invalidShape(3)");
}

TEST(ChannelTest, DeliversInOrderAcrossThreadsAndDrainsAfterClose) {
    Channel<int> channel;
    // The producer closes the channel after its last send, and that close is what lets the
    // consumer loop below end.
    std::jthread producer([&] {
        for (int i = 0; i < 1000; ++i) channel.send(i);
        channel.close();
    });
    int expected = 0;
    // receive blocks until a value arrives or the channel is closed and empty, so all 1000 values
    // are drained in send order before it returns empty.
    while (auto value = channel.receive()) {
        ASSERT_EQ(*value, expected++);
    }
    EXPECT_EQ(expected, 1000);
    // Once closed, send returns false, and both the non-blocking and the timed receive return
    // empty.
    EXPECT_FALSE(channel.send(5));
    EXPECT_FALSE(channel.tryReceive().has_value());
    EXPECT_FALSE(channel.receive(std::chrono::milliseconds(1)).has_value());
}

TEST(FoldersTest, FollowTheEnvironment) {
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("TMPDIR", "/scratch", 1);
    // An absolute XDG_DATA_HOME roots the models folder, the cache lives under HOME, and the
    // temporary folder follows TMPDIR. These setenv calls change the environment for the whole
    // test process.
    EXPECT_EQ(Folders::modelsRoot(), "/data/home/Vocalith/Models");
    EXPECT_EQ(Folders::cacheRoot(), "/home/someone/.cache/vocalith");
    EXPECT_EQ(Folders::temporary(), "/scratch");
    ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(Folders::modelsRoot(), "/home/someone/.local/share/Vocalith/Models");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TMPDIR");
    // Without XDG_DATA_HOME, application support falls back to HOME/.local/share. Without TMPDIR,
    // the temporary folder is /tmp.
    EXPECT_EQ(Folders::applicationSupport(), "/home/someone/.local/share");
    EXPECT_EQ(Folders::temporary(), "/tmp");
}

TEST(UUIDTest, UpperCaseVersionFourAndUnique) {
    // Requires uppercase hex, the version digit 4 at the start of the third group, and a variant
    // nibble of 8, 9, A or B.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string a = makeUUIDString();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    // Two calls in a row must give different strings.
    EXPECT_NE(a, makeUUIDString());
}
