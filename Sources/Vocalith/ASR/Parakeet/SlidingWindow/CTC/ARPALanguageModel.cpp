#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vocalith {

ARPAError::ARPAError(Case c, std::string path)
    : Error("Cannot open ARPA file: " + path), case_(c), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::string path) { return ARPAError(Case::cannotOpen, std::move(path)); }

std::string ARPAError::plainText() const { return caseWithString("cannotOpen", path_); }

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// Splits a file into lines at line feeds, reading 64 KiB at a time, never holding more than one
// line plus one read. A line longer than the limit is dropped up to its line feed.
class ARPALineReader {
public:
    enum class Status { line, overlong, end };

    // Opened without waiting (a FIFO with no writer would block the open forever); anything but
    // a regular file is refused, and reads then wait as usual.
    explicit ARPALineReader(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        struct stat info {};
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd_, F_SETFL, 0) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) throw ARPAError::cannotOpen(file.string());
    }
    ~ARPALineReader() { ::close(fd_); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    Status next(std::string& line) {
        bool overlong = false;
        for (;;) {
            const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
            const auto newline = std::find(begin, buffer_.end(), '\n');
            if (newline != buffer_.end()) {
                if (!overlong) line.assign(begin, newline);
                start_ = static_cast<size_t>(newline - buffer_.begin()) + 1;
                return overlong ? Status::overlong : Status::line;
            }
            if (buffer_.size() - start_ > ARPALanguageModel::maxLineBytes) {
                overlong = true;
                start_ = buffer_.size();
            }
            if (eof_) {
                if (start_ == buffer_.size()) return overlong ? Status::overlong : Status::end;
                line.assign(begin, buffer_.end());
                start_ = buffer_.size();
                return overlong ? Status::overlong : Status::line;
            }
            fill();
        }
    }

private:
    static constexpr size_t chunkSize = 65536;

    void fill() {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
        const size_t used = buffer_.size();
        buffer_.resize(used + chunkSize);
        ssize_t count;
        do {
            count = ::read(fd_, buffer_.data() + used, chunkSize);
        } while (count < 0 && errno == EINTR);
        if (count < 0) logger().warning("ARPA file read failed; loading stopped");
        if (count <= 0) eof_ = true;
        buffer_.resize(used + static_cast<size_t>(std::max<ssize_t>(count, 0)));
    }

    int fd_;
    std::vector<char> buffer_;
    size_t start_ = 0;
    bool eof_ = false;
};

// The whole field as a float. NaN, +∞ and values beyond the float range are refused: they would
// poison every path score they reach. −∞ (a probability of zero) is kept.
std::optional<float> number(std::string_view field) {
    if (field.starts_with('+')) {
        field.remove_prefix(1);
        if (field.starts_with('+') || field.starts_with('-')) return std::nullopt;
    }
    if (field.empty()) return std::nullopt;
    float value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    if (std::isnan(value) || value == INFINITY) return std::nullopt;
    return value;
}

// The line's values in natural-log units; none when scaling carries one past the float range
// (a value near the limit is finite in base 10 and not after).
std::optional<ARPALanguageModel::Entry> entry(float p, const std::vector<std::string_view>& parts, size_t backoffField) {
    const float backoff = parts.size() > backoffField ? number(parts[backoffField]).value_or(0.0f) : 0.0f;
    const ARPALanguageModel::Entry scaled{p * ARPALanguageModel::log10ToNat, backoff * ARPALanguageModel::log10ToNat};
    if (scaled.logProb == INFINITY || scaled.backoff == INFINITY) return std::nullopt;
    return scaled;
}

void storeUnigram(ARPALanguageModel& model, const ARPALanguageModel::Entry& values, const std::vector<std::string_view>& parts) {
    if (parts.size() < 2) return;
    model.unigrams.insert_or_assign(std::string(parts[1]), values);
}

void storeBigram(ARPALanguageModel& model, const ARPALanguageModel::Entry& values, const std::vector<std::string_view>& parts) {
    if (parts.size() < 3) return;
    auto first = model.bigrams.find(parts[1]);
    if (first == model.bigrams.end()) first = model.bigrams.try_emplace(std::string(parts[1])).first;
    first->second.insert_or_assign(std::string(parts[2]), values);
}

// One data line: stored when it belongs to the unigram or bigram section.
void readEntry(ARPALanguageModel& model, std::string_view section, std::string_view line) {
    // Tab-separated fields; consecutive tabs give no empty field (a word is never empty).
    const auto parts = StringUtils::nonEmptyPieces(line, '\t');
    const bool unigram = section == "\\1-grams:";
    const auto p = parts.empty() ? std::nullopt : number(parts[0]);
    const auto values = p ? entry(*p, parts, unigram ? 2 : 3) : std::nullopt;
    if (!values) {
        logger().warning("Skipping malformed ARPA line: " + std::string(line));
        return;
    }
    if (unigram) storeUnigram(model, *values, parts);
    else if (section == "\\2-grams:") storeBigram(model, *values, parts);
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    ARPALineReader reader(file);
    ARPALanguageModel model;
    std::string section;
    std::string raw;
    for (;;) {
        const auto status = reader.next(raw);
        if (status == ARPALineReader::Status::end) break;
        if (status == ARPALineReader::Status::overlong) {
            logger().warning("Skipping ARPA line longer than " + std::to_string(maxLineBytes) + " bytes");
            continue;
        }
        if (!StringUtils::isValidUtf8(raw)) {
            logger().warning("ARPA file holds a line that is not valid UTF-8; loading stopped there");
            break;
        }
        // White space and line breaks (carriage returns of CR-LF files, indentation) at both ends.
        const std::string_view line = StringUtils::trimming(raw, StringUtils::isWhiteSpace);
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with("\\")) section = line;
        else if (!line.starts_with("ngram ")) readEntry(model, section, line);
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
    float backoff = 0;
    if (prev) {
        if (const auto first = bigrams.find(*prev); first != bigrams.end()) {
            if (const auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
        }
        if (const auto unigram = unigrams.find(*prev); unigram != unigrams.end()) backoff = unigram->second.backoff;
    }
    const auto unigram = unigrams.find(word);
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace vocalith
