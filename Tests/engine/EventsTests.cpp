/*
 * Tests the engine's JSON line output and two helpers that feed it. Events::encode turns an object
 * into compact JSON with sorted keys, or into nothing when it cannot be encoded. Events::emit
 * prints each encoded event as one whole line on standard output and sends dropped events and log
 * notes to standard error. PercentGate::advance turns progress fractions into whole percents that
 * only rise. Timings::payload and roundTo round token timings to three decimals before they are
 * encoded.
 */
#include "engine/Events.hpp"
#include "engine/PercentGate.hpp"
#include "engine/Timings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

using engine::Events;
using engine::PercentGate;
using engine::Timings;
using vocalith::Json;

TEST(EventsTest, EncodesCompactlyWithSortedKeysAndEscapedSlashes) {
    const Json event = {
        {"event", "info"},
        {"models", Json::array({{{"model", "m"}, {"cacheDir", "/a/b"}, {"downloaded", true}}})},
        {"text", "quote \" back \\ tab \t é ✓"},
        {"count", 3},
        {"share", 0.25},
    };
    EXPECT_EQ(Events::encode(event),
              R"({"count":3,"event":"info","models":[{"cacheDir":"\/a\/b","downloaded":true,"model":"m"}],"share":0.25,"text":"quote \" back \\ tab \t é ✓"})");
}

// A NaN or infinity fails the whole event, even when it is nested inside an array of objects. A
// top-level array also fails, since only objects are events.
TEST(EventsTest, NonFiniteNumbersAnywhereMakeTheEventUnencodable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const Json cases[] = {
        {{"event", "final"}, {"confidence", nan}},
        {{"event", "final"}, {"audioSeconds", -infinity}},
        {{"event", "timings"}, {"tokens", Json::array({{{"startSec", infinity}}})}},
        Json::array({"not", "an", "object"}),
    };
    for (const Json& event : cases) EXPECT_EQ(Events::encode(event), std::nullopt) << event.dump();
}

TEST(EventsTest, EmitWritesWholeLinesAndReportsDroppedEventsOnStandardError) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool written = Events::emit({{"event", "ready"}, {"model", "a/b"}});
    // The dropped event still costs a line on standard error. That line shows the event's plain
    // dump, with "nan" and ", " separators, not the compact encoding.
    const bool dropped =
        Events::emit({{"event", "final"}, {"confidence", std::numeric_limits<double>::quiet_NaN()}});
    Events::log("plain note");
    const std::string output = ::testing::internal::GetCapturedStdout();
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(output, "{\"event\":\"ready\",\"model\":\"a\\/b\"}\n");
    EXPECT_EQ(error,
              "[engine] dropped unencodable event: {\"confidence\": nan, \"event\": \"final\"}\n"
              "[engine] plain note\n");
}

// Eight writers each emit 200 lines of 300 copies of their own letter, 1600 lines in all. Every
// line must parse and hold a single letter, so no two writes may interleave inside a line.
TEST(EventsTest, LinesFromManyThreadsStayWhole) {
    ::testing::internal::CaptureStdout();
    std::vector<std::jthread> writers;
    for (int thread = 0; thread < 8; ++thread) {
        writers.emplace_back([thread] {
            for (int index = 0; index < 200; ++index) {
                Events::emit({{"event", "partial"}, {"text", std::string(300, 'a' + thread)}});
            }
        });
    }
    // Clearing the vector destroys the jthreads, which joins every writer before the captured
    // output is read.
    writers.clear();
    std::istringstream lines(::testing::internal::GetCapturedStdout());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const Json parsed = Json::parse(line);
        const std::string text = parsed["text"];
        EXPECT_EQ(text, std::string(300, text.front()));
    }
    EXPECT_EQ(count, 1600);
}

// The percent is truncated, not rounded. For example 0.29 * 100 comes out just under 29 and yields
// 28, and 0.015 yields 1. A repeat of the last percent or a lower one yields nothing. Out-of-range
// values clamp to 0 or 100, including the infinities. NaN yields nothing and leaves the state
// alone, so 0.51 after 0.5 and NaN still yields 51. The first call on a fresh gate yields its
// percent even when it is 0.
TEST(PercentGateTest, LetsOnlyRisingWholePercentsThrough) {
    const struct {
        std::vector<double> fractions;
        std::vector<std::optional<int>> expected;
    } cases[] = {
        {{0.0, 0.004, 0.015, 0.01}, {0, std::nullopt, 1, std::nullopt}},
        {{0.29, 0.2901}, {28, 29}},
        {{1.7, 2.0, 1.0}, {100, std::nullopt, std::nullopt}},
        {{-0.5, 0.0, 0.5}, {0, std::nullopt, 50}},
        {{0.5, std::numeric_limits<double>::quiet_NaN(), 0.51}, {50, std::nullopt, 51}},
        {{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
         {0, 100}},
    };
    for (const auto& c : cases) {
        PercentGate gate;
        for (size_t index = 0; index < c.fractions.size(); ++index) {
            EXPECT_EQ(gate.advance(c.fractions[index]), c.expected[index])
                << "fraction " << c.fractions[index] << " in case starting " << c.fractions[0];
        }
    }
    // Two gates keep separate state. A gate that reached 50 does not hold back another gate's 10.
    PercentGate first;
    PercentGate second;
    EXPECT_EQ(first.advance(0.5), 50);
    EXPECT_EQ(second.advance(0.1), 10);
}

// Eight threads call advance on one gate with the same 1001 fractions. After sorting, no two
// neighbouring percents may be equal, so each percent passed exactly once across all threads, and
// 100 must be among them.
TEST(PercentGateTest, RacingReportsNeverRepeatAPercent) {
    PercentGate gate;
    std::mutex lock;
    std::vector<int> passed;
    {
        std::vector<std::jthread> reporters;
        for (int thread = 0; thread < 8; ++thread) {
            reporters.emplace_back([&] {
                for (int step = 0; step <= 1000; ++step) {
                    if (const auto percent = gate.advance(step / 1000.0)) {
                        std::lock_guard guard(lock);
                        passed.push_back(*percent);
                    }
                }
            });
        }
    }
    std::vector<int> sorted = passed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted.back(), 100);
}

TEST(TimingsTest, PayloadRoundsToThreeDecimalsHalfAwayFromZero) {
    const std::vector<vocalith::TokenTiming> timings = {
        {" hello", 42, 1.2345, 1.5, 0.87654f},
        {"!", 7, 0.0004, 0.0005, 1.0f},
    };
    EXPECT_EQ(Events::encode({{"tokens", Timings::payload(timings)}}),
              R"({"tokens":[{"confidence":0.877,"endSec":1.5,"startSec":1.235,"token":" hello"},)"
              R"({"confidence":1.0,"endSec":0.001,"startSec":0.0,"token":"!"}]})");
    EXPECT_EQ(Timings::payload({}), Json::array());
    // -2.25 becomes -2.3, so halves round away from zero, not upward. 12.04 at one decimal becomes
    // 12.0.
    const struct { double value; int decimals; double expected; } rounding[] = {
        {2.25, 1, 2.3}, {-2.25, 1, -2.3}, {3.75, 1, 3.8}, {0.0005, 3, 0.001}, {-0.0005, 3, -0.001},
        {12.04, 1, 12.0},
    };
    for (const auto& r : rounding) {
        EXPECT_DOUBLE_EQ(Timings::roundTo(r.value, r.decimals), r.expected) << r.value;
    }
}
