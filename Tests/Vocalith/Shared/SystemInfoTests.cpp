/*
 * Tests SystemInfo: the one-line host summary built from HostFacts, memory formatting in binary
 * units, parsers for os-release, cpuinfo and process status text, resident-memory probes, and the
 * once-only host log. summary either takes given facts or reads the live host through hostFacts.
 * The live line is parsed back with a regular expression and compared with the facts. The reporter
 * and logOnce tests make concurrent or repeated calls and check that only the first one logs.
 */
#include "Vocalith/Shared/SystemInfo.hpp"

#include "Support/DescriptorCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vocalith;

namespace {

// Fixed facts whose summary is known in advance, so the layout can be checked without depending on
// the real machine.
HostFacts sampleFacts() {
    HostFacts facts;
    facts.systemName = "Linux";
    facts.systemVersion = "Debian GNU/Linux 12 (bookworm)";
    facts.architecture = "x86_64";
    facts.chip = "AMD EPYC 7B13";
    facts.activeProcessors = 8;
    facts.processors = 10;
    // Exactly 32 GiB, which formatMemory prints as a whole "32 GB".
    facts.physicalMemoryBytes = 32ULL << 30;
    facts.translated = false;
    return facts;
}


}  // namespace

TEST(SystemInfoTest, SummaryLayout) {
    EXPECT_EQ(SystemInfo::summary(sampleFacts()),
              "Linux Debian GNU/Linux 12 (bookworm), arch=x86_64, chip=AMD EPYC 7B13, cores=8/10, mem=32 GB, "
              "rosetta=false");
    HostFacts translated = sampleFacts();
    translated.chip = "UnknownChip";
    translated.translated = true;
    // 25274527744 bytes divided by 1073741824 is about 23.5387, which rounds to "23.54 GB"; the
    // translated flag shows as rosetta=true.
    translated.physicalMemoryBytes = 25274527744ULL;
    EXPECT_EQ(SystemInfo::summary(translated),
              "Linux Debian GNU/Linux 12 (bookworm), arch=x86_64, chip=UnknownChip, cores=8/10, mem=23.54 GB, "
              "rosetta=true");
}

// The real host's line parses back into the facts it was made from.
TEST(SystemInfoTest, HostSummaryParsesBack) {
    const HostFacts facts = SystemInfo::hostFacts();
    const std::string line = SystemInfo::summary();
    // The groups are system name, version, arch, chip, active and total cores, memory with its
    // unit, and the rosetta flag. Version and chip may contain spaces because the fixed separators
    // that follow them anchor the match.
    const std::regex layout(R"(^(\S+) (.+), arch=([^,]+), chip=(.+), cores=(\d+)/(\d+), mem=([0-9.]+ [KMGTPE]B), rosetta=(true|false)$)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, layout)) << line;
    EXPECT_EQ(parts[1], facts.systemName);
    EXPECT_EQ(parts[2], facts.systemVersion);
    EXPECT_EQ(parts[3], facts.architecture);
    EXPECT_EQ(parts[4], facts.chip);
    EXPECT_EQ(std::stol(parts[5]), facts.activeProcessors);
    EXPECT_EQ(std::stol(parts[6]), facts.processors);
    EXPECT_EQ(parts[7], SystemInfo::formatMemory(facts.physicalMemoryBytes));
    // On this host the process is expected not to be translated, so the flag must read false.
    EXPECT_EQ(parts[8], "false");

    EXPECT_EQ(facts.systemName, "Linux");
    EXPECT_FALSE(facts.systemVersion.empty());
    // Active processors must equal hardware_concurrency, and the total must be at least that.
    EXPECT_EQ(facts.activeProcessors, static_cast<long>(std::thread::hardware_concurrency()));
    EXPECT_GE(facts.processors, facts.activeProcessors);
    EXPECT_GT(facts.physicalMemoryBytes, 0u);
    EXPECT_FALSE(facts.chip.empty());
    // Both Mac flags must be false on this Linux host.
    EXPECT_FALSE(SystemInfo::isAppleSilicon);
    EXPECT_FALSE(SystemInfo::isIntelMac);
}

TEST(SystemInfoTest, MemoryInBinaryUnits) {
    // Units step by 1024. Below 1024 the count is in bytes, with the singular "byte" for 1, and
    // zero reads "Zero KB". Kilobytes are whole, so 1536 bytes rounds to "2 KB". MB and larger
    // units keep up to two decimals with trailing zeros dropped, so 1536 KiB gives "1.5 MB".
    const struct { uint64_t bytes; const char* text; } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1024 * 1024, "1 MB"},
        {1536 * 1024, "1.5 MB"},
        {16ULL << 30, "16 GB"},
        {32ULL << 30, "32 GB"},
        {(16ULL << 30) + (1ULL << 29), "16.5 GB"},
        {25274527744ULL, "23.54 GB"},
        {2ULL << 40, "2 TB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemInfo::formatMemory(c.bytes), c.text) << c.bytes;
    }
}

TEST(SystemInfoTest, ReadsTheHostFiles) {
    // prettyName reads the PRETTY_NAME line and removes double or single quotes; inside double
    // quotes, backslash escapes are undone. An empty value or a missing key gives nullopt.
    const struct { const char* text; std::optional<std::string> name; } releases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
        {"PRETTY_NAME=Alpine\n", "Alpine"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ OS\"\n", "Say \"hi\" \\ OS"},
        {"PRETTY_NAME=\"\"\n", std::nullopt},
        {"NAME=Other\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : releases) {
        EXPECT_EQ(SystemInfo::prettyName(c.text), c.name) << c.text;
    }

    const std::string cpuinfo =
        "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 1\nmodel name\t: AMD EPYC 7B13 64-Core Processor\n"
        "processor\t: 1\nmodel name\t: second\n";
    // The first matching line wins, so the second processor's "model name" is ignored. "model"
    // must match the whole key, not a prefix of "model name", and gives "1".
    EXPECT_EQ(SystemInfo::cpuinfoField(cpuinfo, "model name"), "AMD EPYC 7B13 64-Core Processor");
    EXPECT_EQ(SystemInfo::cpuinfoField(cpuinfo, "model"), "1");
    EXPECT_EQ(SystemInfo::cpuinfoField("processor : 0\nBogoMIPS : 50\n", "model name"), std::nullopt);
    // Malformed bytes in a value come back as U+FFFD.
    EXPECT_EQ(SystemInfo::cpuinfoField("model name\t: \xFF\n", "model name"), "\xEF\xBF\xBD");

    const std::string status = "Name:\ttest\nVmHWM:\t    1940 kB\nVmRSS:\t     812 kB\nThreads:\t1\n";
    // The number before "kB" is returned as a count of kilobytes. A field without the unit, a
    // missing field or a non-numeric value gives nullopt.
    EXPECT_EQ(SystemInfo::statusKilobytesField(status, "VmRSS"), 812u);
    EXPECT_EQ(SystemInfo::statusKilobytesField(status, "VmHWM"), 1940u);
    EXPECT_EQ(SystemInfo::statusKilobytesField(status, "Threads"), std::nullopt);  // no unit: not a size
    EXPECT_EQ(SystemInfo::statusKilobytesField(status, "VmSwap"), std::nullopt);
    EXPECT_EQ(SystemInfo::statusKilobytesField("VmRSS:\tlots kB\n", "VmRSS"), std::nullopt);
}

TEST(SystemInfoTest, MemoryProbesFollowTheProcess) {
    const auto before = SystemInfo::currentResidentMemoryBytes();
    ASSERT_TRUE(before.has_value());
    // Touch 64 MiB so that the resident size visibly grows.
    std::vector<char> block(64 << 20);
    // Writing one byte every 4096 bytes touches each page, so the pages become resident without
    // filling the whole block.
    for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
    const auto during = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(during.has_value());
    ASSERT_TRUE(peak.has_value());
    // Of the 64 MiB touched, at least 48 MiB must appear as growth. The peak cannot be below the
    // current value, and the current value must be a whole number of KiB.
    EXPECT_GE(*during, *before + (48u << 20));
    EXPECT_GE(*peak, *during);
    EXPECT_EQ(*during % 1024, 0u);
}

TEST(SystemInfoTest, ReporterLogsExactlyOnceUnderRace) {
    // Sixteen threads race on one reporter. The jthreads join when the inner scope closes, so
    // logged is read only after all of them have finished.
    SystemInfoReporter reporter;
    std::atomic<int> logged{0};
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 16; ++i) {
            callers.emplace_back([&, i] {
                const AppLogger logger("Loader" + std::to_string(i));
                if (reporter.logIfNeeded(logger)) ++logged;
            });
        }
    }
    // Exactly one racing call reports that it logged, and any later call, under any logger,
    // returns false.
    EXPECT_EQ(logged.load(), 1);
    EXPECT_FALSE(reporter.logIfNeeded(AppLogger("Other")));
}

// The system log echoes to standard error when asked to, which shows the one message.
TEST(SystemInfoTest, LogOnceWritesTheHostLineOnceUnderTheFirstCategory) {
    ::openlog("systeminfo-test", LOG_PERROR, LOG_USER);
    // captureDescriptor collects what reaches standard error while the lambda runs, which includes
    // the syslog copy that LOG_PERROR asks for.
    const std::string written = testsupport::captureDescriptor(STDERR_FILENO, [] {
        SystemInfo::logOnce(AppLogger("com.brackwater", "DownloadUtils"));
        SystemInfo::logOnce(AppLogger("com.brackwater", "DownloadUtils"));
        SystemInfo::logOnce(AppLogger("com.brackwater", "AsrModels"));
    });
    ::closelog();
    // The line carries the first logger's subsystem and category. The second and third calls, even
    // the one under another category, add nothing.
    const std::string expected = "[com.brackwater:DownloadUtils] Host environment: " + SystemInfo::summary();
    const auto first = written.find(expected);
    EXPECT_NE(first, std::string::npos) << written;
    EXPECT_EQ(written.find("Host environment: ", first + expected.size()), std::string::npos) << written;
    EXPECT_EQ(written.find("AsrModels"), std::string::npos) << written;
    // No "[INFO]" prefix may appear, so the line reaches standard error only through the system
    // log's copy.
    EXPECT_EQ(written.find("[INFO]"), std::string::npos) << "info is never mirrored: " << written;
}
