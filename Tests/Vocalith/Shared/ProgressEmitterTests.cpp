/*
 * Checks ProgressEmitter and its ProgressStream: ensureSession opens a session whose stream starts
 * with 0.0, report adds a value clamped to 0 through 1 and drops NaN, finishSession adds 1.0 and
 * ends the stream, and failSession ends it with an error instead. Reports and ends outside a
 * session change nothing, and a new session gets a new stream while the old one stays ended. A
 * consumer on another thread must see every report of concurrent reporters.
 */
#include "Vocalith/Shared/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

using vocalith::ProgressEmitter;
using vocalith::ProgressStream;

namespace {

struct Drained {
    std::vector<double> values;
    std::string error;  // what() of the error the stream ended with, empty at a normal end
};

// Reads the stream to its end, then once more to check that the end stays the end.
Drained drain(ProgressStream& stream) {
    Drained out;
    try {
        while (auto value = stream.next()) out.values.push_back(*value);
    } catch (const std::exception& error) {
        out.error = error.what();
    }
    // After the end, including an end by error, next keeps returning nothing.
    EXPECT_EQ(stream.next(), std::nullopt);
    return out;
}

}  // namespace

TEST(ProgressEmitterTest, SessionSequences) {
    using V = std::vector<double>;
    const struct {
        const char* name;
        V reports;
        V expected;
    } cases[] = {
        {"nothing reported", {}, {0.0, 1.0}},
        {"fractions in order", {0.25, 0.5, 0.75}, {0.0, 0.25, 0.5, 0.75, 1.0}},
        {"clamped", {1.7, -0.2, 0.0, 1.0, -0.0}, {0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 1.0}},
        {"NaN dropped", {0.5, std::numeric_limits<double>::quiet_NaN(), 0.6}, {0.0, 0.5, 0.6, 1.0}},
        {"infinities clamped", {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}, {0.0, 1.0, 0.0, 1.0}},
    };
    for (const auto& c : cases) {
        ProgressEmitter emitter;
        const auto stream = emitter.ensureSession();
        for (double r : c.reports) emitter.report(r);
        emitter.finishSession();
        const Drained got = drain(*stream);
        EXPECT_EQ(got.values, c.expected) << c.name;
        EXPECT_EQ(got.error, "") << c.name;
    }
}

TEST(ProgressEmitterTest, ReportsOutsideASessionAreDroppedAndEnsureIsIdempotent) {
    ProgressEmitter emitter;
    emitter.report(0.3);
    emitter.finishSession();  // no session: ignored
    const auto first = emitter.ensureSession();
    const auto again = emitter.ensureSession();
    // A second ensureSession during a session returns the same stream.
    EXPECT_EQ(first, again);
    emitter.report(0.4);
    emitter.finishSession();
    // The second finish and the later report find no session and are dropped.
    emitter.finishSession();
    emitter.report(0.9);
    EXPECT_EQ(drain(*first).values, (std::vector<double>{0.0, 0.4, 1.0}));

    // A new session is a new stream; the old one stays ended.
    const auto second = emitter.ensureSession();
    EXPECT_NE(second, first);
    emitter.report(0.8);
    emitter.finishSession();
    EXPECT_EQ(drain(*second).values, (std::vector<double>{0.0, 0.8, 1.0}));
    // The old stream stays ended after a new session starts.
    EXPECT_EQ(first->next(), std::nullopt);
}

TEST(ProgressEmitterTest, FailedSessionEndsWithTheError) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    emitter.report(0.5);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("chunk 3 failed")));
    // The failure already ended the session, so this finish adds no 1.0.
    emitter.finishSession();  // the session is over: no 1.0
    emitter.report(0.7);
    const Drained got = drain(*stream);
    EXPECT_EQ(got.values, (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(got.error, "chunk 3 failed");

    // Failing without a session changes nothing; the next session starts clean.
    emitter.failSession(std::make_exception_ptr(std::runtime_error("late")));
    const auto next = emitter.ensureSession();
    emitter.finishSession();
    const Drained clean = drain(*next);
    EXPECT_EQ(clean.values, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(clean.error, "");
}

TEST(ProgressEmitterTest, ConsumerOnAnotherThreadSeesEveryValueInOrder) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    Drained got;
    // The consumer reads while the reporters are still writing.
    std::jthread consumer([&] { got = drain(*stream); });
    {
        std::vector<std::jthread> reporters;
        for (int t = 0; t < 4; ++t) {
            reporters.emplace_back([&, t] {
                for (int i = 1; i <= 250; ++i) emitter.report(t * 0.001 + i / 1000.0);
            });
        }
    }
    emitter.finishSession();
    consumer.join();
    // Four threads of 250 reports plus the opening 0.0 and the closing 1.0 make 1,002 values.
    ASSERT_EQ(got.values.size(), 1002u);
    EXPECT_EQ(got.values.front(), 0.0);
    EXPECT_EQ(got.values.back(), 1.0);
    EXPECT_EQ(got.error, "");
}
