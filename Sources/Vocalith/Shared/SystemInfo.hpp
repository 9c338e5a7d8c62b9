#pragma once

#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// What the host summary is made of.
struct HostFacts {
    std::string systemName;  // kernel name, e.g. "Linux"
    std::string systemVersion;  // distribution's pretty name, else the kernel release
    std::string architecture;  // machine hardware name, e.g. "x86_64"
    std::string chip;  // processor model name, else the machine model, else "UnknownChip"
    long activeProcessors = 0;
    long processors = 0;
    uint64_t physicalMemoryBytes = 0;
    bool translated = false;  // running under binary translation; never the case on Linux
};

// Describes the machine in one line for the logs that accompany model downloads and loads,
// and probes the process's resident memory.
struct SystemInfo {
    SystemInfo() = delete;

    // Only Apple hardware answers yes; kept so that callers can ask the same question anywhere.
    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;

    // e.g. "Linux Debian GNU/Linux 12 (bookworm), arch=x86_64, chip=AMD EPYC, cores=8/8,
    // mem=23.54 GB, rosetta=false"
    static std::string summary();
    static std::string summary(const HostFacts& facts);
    static HostFacts hostFacts();

    // Logs "Host environment: " and the summary at level info, once per process, through the
    // first caller's logger.
    static void logOnce(const AppLogger& logger);

    // Resident and peak resident set size of this process in bytes; none when unreadable.
    static std::optional<uint64_t> currentResidentMemoryBytes();
    static std::optional<uint64_t> peakResidentMemoryBytes();

    // The readers behind the above, over the files' text.
    static std::optional<std::string> prettyName(std::string_view osRelease);
    static std::optional<std::string> cpuinfoField(std::string_view cpuinfo, std::string_view key);
    static std::optional<uint64_t> statusKilobytesField(std::string_view status, std::string_view key);

    // A byte count in binary units (1,024 bytes to the kilobyte): "16 GB", "23.54 GB", "1.5 MB".
    static std::string formatMemory(uint64_t bytes);
};

// Makes sure the host line is logged once per process, however many loaders race to it.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();

    // Logs the host line unless this reporter already did; true when this call logged.
    bool logIfNeeded(const AppLogger& logger);

private:
    std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace vocalith
