#include "Vocalith/Shared/AppLogger.hpp"

#include "Support/DescriptorCapture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

using vocalith::AppLogger;

using testsupport::captureDescriptor;

TEST(AppLoggerTest, MirrorLineFormat) {
    using L = AppLogger::Level;
    const struct { L level; const char* category; const char* message; const char* line; } cases[] = {
        {L::warning, "ASR", "Expected token confidences but got none - this should not happen",
         "[14:03:07.215] [WARN] [Vocalith.ASR] Expected token confidences but got none - this should not happen\n"},
        {L::error, "", "x", "[14:03:07.215] [ERROR] [Vocalith.] x\n"},
        {L::fault, "G2PModel", "two\nlines", "[14:03:07.215] [FAULT] [Vocalith.G2PModel] two\nlines\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppLogger::mirrorLine(c.level, "14:03:07.215", c.category, c.message), c.line);
    }
}

TEST(AppLoggerTest, OnlyWarningsAndAboveReachStandardError) {
    const AppLogger logger("com.vocalith.tts", "G2PModel");
    const std::string err = captureDescriptor(STDERR_FILENO, [&] {
        logger.debug("d");
        logger.info("i");
        logger.notice("n");
        logger.warning("careful");
        logger.error("bad");
        logger.fault("worse");
    });
    const std::regex expected(
        R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[WARN\] \[Vocalith\.G2PModel\] careful\n)"
        R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[ERROR\] \[Vocalith\.G2PModel\] bad\n)"
        R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[FAULT\] \[Vocalith\.G2PModel\] worse\n)");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

TEST(AppLoggerTest, ClosedStandardErrorIsReportedOnStandardOutput) {
    const AppLogger logger("ASR");
    std::string out;
    out = captureDescriptor(STDOUT_FILENO, [&] {
        captureDescriptor(STDERR_FILENO, [&] { logger.warning("lost"); }, /*closeInstead=*/true);
    });
    EXPECT_EQ(out, "Failed to write to stderr: Bad file descriptor\n");
}

TEST(AppLoggerTest, SubsystemIsFixedAtCreation) {
    EXPECT_EQ(AppLogger::defaultSubsystem(), "com.brackwater");
    const AppLogger before("A");
    AppLogger::setDefaultSubsystem("com.example.host");
    const AppLogger after("B");
    EXPECT_EQ(before.subsystem(), "com.brackwater");
    EXPECT_EQ(after.subsystem(), "com.example.host");
    AppLogger::setDefaultSubsystem("com.brackwater");
}

TEST(AppLoggerTest, LevelRawValues) {
    EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
    EXPECT_EQ(AppLogger::label(AppLogger::Level::warning), "WARN");
}
