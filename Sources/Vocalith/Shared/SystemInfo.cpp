/*
 * Builds a one-line description of the host from uname, the os-release files, /proc/cpuinfo,
 * firmware model files and sysconf, and reads this process's resident memory from
 * /proc/self/status. The file parsers share forEachField, which splits text into lines and passes
 * each "key<sep>value" pair to a callback that stops the walk at its key. The public parsers take
 * text rather than paths, so they can be fed sample text. Text read from the system passes through
 * cleanText before it reaches a summary. SystemInfoReporter sets a flag under a mutex so that the
 * summary is logged at most once per process.
 */
#include "Vocalith/Shared/SystemInfo.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace vocalith {

namespace {

// Reads the whole file by streaming its buffer to the end rather than by a size. It gives none
// only when the file cannot be opened.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Text up to the first zero byte, malformed UTF-8 replaced by U+FFFD.
std::string cleanText(std::string_view raw) {
    // Everything from the first zero byte on is dropped, including a trailing terminator.
    const auto zero = raw.find('\0');
    if (zero != std::string_view::npos) raw = raw.substr(0, zero);
    std::string repaired;
    // ICU's conversion puts U+FFFD in place of each malformed sequence, so the result is valid
    // UTF-8.
    icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())))
        .toUTF8String(repaired);
    return repaired;
}

// Only ASCII space, tab, CR and LF are trimmed. Text made only of these gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Calls `visit(key, value)` for each "key<sep>value" line until it returns true.
template <typename Visit>
void forEachField(std::string_view text, char separator, Visit visit) {
    // A last line without a newline is still read. Lines without the separator are skipped.
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto split = line.find(separator);
        if (split == std::string_view::npos) continue;
        // The key is trimmed so that "model name\t: x" matches "model name". The value is passed
        // raw, and each caller trims or unquotes it itself.
        if (visit(trim(line.substr(0, split)), line.substr(split + 1))) return;
    }
}

// An os-release value: shell-style, optionally quoted, with backslash escapes inside quotes.
std::string unquote(std::string_view value) {
    // Quotes are stripped only when the first and last characters are the same quote. A lone quote
    // or an unquoted value comes back trimmed but otherwise as is.
    value = trim(value);
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
        return std::string(value);
    }
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Inside double quotes a backslash keeps only the character after it, so "A\"B" becomes
        // A"B. Inside single quotes backslashes stay literal, and so does a final lone backslash.
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

// /etc/os-release is tried first, then /usr/lib/os-release, then the kernel release. The result is
// empty when uname failed.
std::string systemVersion(const utsname* names) {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (const auto text = readFile(path)) {
            if (auto name = SystemInfo::prettyName(*text)) return *name;
        }
    }
    return names ? cleanText(names->release) : std::string{};
}

// The machine's model, as firmware names it (the counterpart of a Mac's model identifier).
std::optional<std::string> machineModel() {
    // The devicetree model is tried before the DMI product name. A file whose cleaned text is
    // blank is passed over.
    for (const char* path : {"/sys/firmware/devicetree/base/model", "/sys/devices/virtual/dmi/id/product_name"}) {
        if (const auto text = readFile(path)) {
            const std::string model(trim(cleanText(*text)));
            if (!model.empty()) return model;
        }
    }
    return std::nullopt;
}

// The cpuinfo "model name" comes first. Then the firmware machine model, then the fixed
// "UnknownChip".
std::string chipName() {
    if (const auto cpuinfo = readFile("/proc/cpuinfo")) {
        if (auto name = SystemInfo::cpuinfoField(*cpuinfo, "model name")) return *name;
    }
    if (auto model = machineModel()) return *model;
    return "UnknownChip";
}

uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1. Zero then reaches formatMemory, which shows it as "Zero KB".
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

std::optional<uint64_t> statusBytes(std::string_view key) {
    const auto status = readFile("/proc/self/status");
    if (!status) return std::nullopt;
    const auto kilobytes = SystemInfo::statusKilobytesField(*status, key);
    if (!kilobytes) return std::nullopt;
    return *kilobytes * 1024;
}

}  // namespace

// The first PRETTY_NAME line ends the search even when its value is empty. In that case the result
// is none and later PRETTY_NAME lines are never looked at.
std::optional<std::string> SystemInfo::prettyName(std::string_view osRelease) {
    std::optional<std::string> found;
    forEachField(osRelease, '=', [&](std::string_view key, std::string_view value) {
        if (key != "PRETTY_NAME") return false;
        std::string name = cleanText(unquote(value));
        if (!name.empty()) found = std::move(name);
        return true;
    });
    return found;
}

// cpuinfo repeats its fields for each processor, and the first line with the key decides. An empty
// value gives none.
std::optional<std::string> SystemInfo::cpuinfoField(std::string_view cpuinfo, std::string_view key) {
    std::optional<std::string> found;
    forEachField(cpuinfo, ':', [&](std::string_view name, std::string_view value) {
        if (name != key) return false;
        std::string text(trim(cleanText(value)));
        if (!text.empty()) found = std::move(text);
        return true;
    });
    return found;
}

std::optional<uint64_t> SystemInfo::statusKilobytesField(std::string_view status, std::string_view key) {
    std::optional<uint64_t> found;
    forEachField(status, ':', [&](std::string_view name, std::string_view value) {
        if (name != key) return false;
        // from_chars accepts no leading white space, so the value is trimmed first.
        value = trim(value);
        uint64_t number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // The unit must be exactly "kB": "\t 12345 kB" gives 12345. A missing or different unit
        // gives none, yet the search still stops at this key.
        if (error == std::errc{} && trim(std::string_view(end, value.data() + value.size() - end)) == "kB") {
            found = number;
        }
        return true;
    });
    return found;
}

// Example: 1,572,864 bytes is 1,536 KB and then 1.5 MB, unit 1, one decimal, so "1.5 MB".
// 17,179,869,184 bytes divides down to 16 GB and prints "16.00", which trims to "16 GB".
std::string SystemInfo::formatMemory(uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // EB is the last unit. Since uint64_t tops out near 16 EB, the loop can never run past the
    // table.
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    // Adaptive precision: whole kilobytes, tenths of megabytes, hundredths above.
    const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    std::string number(text);
    // Zeros are stripped only after a decimal point, so a whole kilobyte count such as "100" keeps
    // its zeros.
    if (number.find('.') != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

HostFacts SystemInfo::hostFacts() {
    utsname names{};
    const bool haveNames = ::uname(&names) == 0;
    HostFacts facts;
    // When uname fails, the kernel name and architecture fall back to fixed words. The version
    // then depends on os-release alone.
    facts.systemName = haveNames ? cleanText(names.sysname) : "Linux";
    facts.systemVersion = systemVersion(haveNames ? &names : nullptr);
    facts.architecture = haveNames ? cleanText(names.machine) : "unknown";
    facts.chip = chipName();
    // sysconf's -1 failure value is stored as it is, and the summary shows it.
    facts.activeProcessors = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.processors = ::sysconf(_SC_NPROCESSORS_CONF);
    facts.physicalMemoryBytes = physicalMemory();
    facts.translated = false;
    return facts;
}

std::string SystemInfo::summary(const HostFacts& facts) {
    std::string line = facts.systemName;
    line += ' ';
    line += facts.systemVersion;
    line += ", arch=" + facts.architecture;
    line += ", chip=" + facts.chip;
    line += ", cores=" + std::to_string(facts.activeProcessors) + "/" + std::to_string(facts.processors);
    line += ", mem=" + formatMemory(facts.physicalMemoryBytes);
    line += ", rosetta=";
    line += facts.translated ? "true" : "false";
    return line;
}

std::string SystemInfo::summary() { return summary(hostFacts()); }

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<uint64_t> SystemInfo::currentResidentMemoryBytes() { return statusBytes("VmRSS"); }

std::optional<uint64_t> SystemInfo::peakResidentMemoryBytes() { return statusBytes("VmHWM"); }

// A function-local static is initialized once, even when first called from several threads.
SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

bool SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    {
        std::lock_guard lock(mutex_);
        // The flag is set before logging, so a racing caller returns false at once. The summary's
        // file reads and the logging happen outside the lock, so other callers are not held up. If
        // logging throws, the flag stays set.
        if (didLog_) return false;
        didLog_ = true;
    }
    logger.info("Host environment: " + SystemInfo::summary());
    return true;
}

}  // namespace vocalith
