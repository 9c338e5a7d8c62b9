// Token post-processing of AsrManager: text, confidence, token timings and removal of tokens
// repeated at window seams.
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"

#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string_view>

namespace vocalith {

namespace {

// Length of one encoder frame in seconds, used to turn frame indices into times.
constexpr double secondsPerFrame = ASRConstants::secondsPerEncoderFrame;

// TDT_EMISSION_DELAY_FRAMES as a decimal integer with an optional sign; 1 when absent or not one.
int64_t emissionDelayFrames() {
    // The environment is read each time this is called, once per createTokenTimings call. An unset
    // or unparsable value gives one frame.
    const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (raw == nullptr) return 1;
    return StringUtils::decimalInteger(raw).value_or(1);
}

int64_t startFrame(int64_t timestamp, int64_t delay) {
    int64_t shifted = 0;
    // Subtracts the delay, saturating at the int64 maximum on overflow, then clamps at zero. For
    // example, timestamp 3 with delay 1 gives frame 2, and timestamp 0 gives 0; a negative delay
    // shifts starts later.
    if (__builtin_sub_overflow(timestamp, delay, &shifted)) shifted = std::numeric_limits<int64_t>::max();
    return std::max<int64_t>(shifted, 0);
}

// One token's entries from the parallel arrays, kept together so that sorting by timestamp cannot
// separate them.
struct TimedToken {
    int id;
    int timestamp;
    float confidence;
    int duration;
};

bool isPunctuation(int token) {
    // Linear search of the punctuation token list.
    const auto& tokens = ASRConstants::punctuationTokens;
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

std::string AsrManager::normalizedTimingToken(const std::string& piece) {
    return StringUtils::replacingWordBoundaries(piece);
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    if (tokenIds.empty()) return {};
    // The vocabulary is read once. If it is absent, the loop breaks at once and the text is empty.
    const auto pieces = vocabulary();
    std::string joined;
    for (int id : tokenIds) {
        if (!pieces) break;
        const auto it = pieces->find(id);
        if (it != pieces->end()) {
            joined += it->second;
        } else {
            // An id missing from the vocabulary contributes no text.
            reportUnknownToken(id);
        }
    }
    // Word-boundary markers are replaced first, then spaces and tabs are trimmed from both ends.
    return StringUtils::trimmingSpacesAndTabs(StringUtils::replacingWordBoundaries(std::move(joined)));
}

void AsrManager::reportUnknownToken(int id) const {
    // The atomic exchange lets only the first unknown id, across all threads, log a warning for
    // this manager.
    if (unknownTokenReported_.exchange(true)) return;
    logger_.warning("Token id " + std::to_string(id) +
                    " is not in the vocabulary and is left out of the text; the vocabulary may be damaged");
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    // Blank text scores minConfidence whatever the token scores are.
    if (isEmpty) return ASRConstants::minConfidence;
    // Confidences missing or not one per token give a neutral 0.5 with a warning.
    if (tokenConfidences.empty() || static_cast<int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float confidence : tokenConfidences) sum += confidence;
    const float mean = sum / static_cast<float>(tokenCount);
    // A NaN mean becomes maxConfidence; the mean is otherwise clamped to [minConfidence,
    // maxConfidence]. For example, 0.9 and 0.7 average to 0.8, and that is then clamped.
    const float capped = std::isnan(mean) ? ASRConstants::maxConfidence : std::min(mean, ASRConstants::maxConfidence);
    return std::max(capped, ASRConstants::minConfidence);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    // Timestamps and confidences must match the token count exactly, or no timings are produced.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool hasDurations = !tokenDurations.empty();
    // A durations list shorter than the tokens truncates the output to its length.
    const size_t count = hasDurations ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();
    std::vector<TimedToken> tokens;
    tokens.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        tokens.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? tokenDurations[i] : 0});
    }
    // The stable sort keeps tokens with equal timestamps in emission order.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });

    const int64_t delay = emissionDelayFrames();
    const auto pieces = vocabulary();
    std::vector<TokenTiming> timings;
    timings.reserve(count);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const TimedToken& token = tokens[i];
        const double start = static_cast<double>(startFrame(token.timestamp, delay)) * secondsPerFrame;
        double end = 0;
        // With a duration of at least one frame, the end is start plus the duration, but never
        // less than one frame. For example, timestamp 10, delay 1 and duration 2 span frames 9 to
        // 11.
        if (hasDurations && token.duration >= 1) {
            end = start + std::max(token.duration * secondsPerFrame, secondsPerFrame);
        } else if (i + 1 < tokens.size()) {
            const double nextStart = static_cast<double>(startFrame(tokens[i + 1].timestamp, delay)) * secondsPerFrame;
            end = std::max(start + secondsPerFrame, nextStart);
        } else {
            end = start + secondsPerFrame;
        }
        // Guarantees every end lies at least 1 ms after its start.
        end = std::max(end, start + 0.001);
        // Ids missing from the vocabulary are shown as "token_<id>".
        std::string piece = "token_" + std::to_string(token.id);
        if (pieces) {
            const auto it = pieces->find(token.id);
            if (it != pieces->end()) piece = it->second;
        }
        timings.push_back({normalizedTimingToken(piece), token.id, start, end, token.confidence});
    }
    return timings;
}

AsrManager::Deduplicated AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                 const std::vector<int>& current,
                                                                 int maxOverlap) const {
    // If the previous window ends with the same punctuation token the current one starts with,
    // that token is dropped first and counted in the removed total.
    const bool seamPunctuation = !previous.empty() && !current.empty() && previous.back() == current.front() &&
                                 isPunctuation(current.front());
    const int seamCount = seamPunctuation ? 1 : 0;
    const std::vector<int> working(current.begin() + seamCount, current.end());
    const auto equal = [](int a, int b) { return a == b; };

    // First tries an exact suffix-prefix overlap of at most maxOverlap tokens. For example,
    // previous [.., 7, 9] and current [7, 9, 11], matched with length 2, leave [11] with 2
    // removed.
    if (const auto overlap = SequenceMatcher::findSuffixPrefixMatch(previous, working, maxOverlap, equal)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
        return {std::vector<int>(working.begin() + overlap->length, working.end()),
                static_cast<int>(overlap->length) + seamCount};
    }
    const int boundarySearch = config_.tdtConfig().boundarySearchFrames;
    // The fallback search looks at no more than 15 tokens of the previous window.
    const int64_t maxSearch = std::min<int64_t>(static_cast<int64_t>(previous.size()), 15);
    if (const auto run =
            SequenceMatcher::findBoundedSubstringMatch(previous, working, maxSearch, boundarySearch, equal)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(run->length) +
                      " at currStart=" + std::to_string(run->rightStartIndex) +
                      " (boundarySearch=" + std::to_string(boundarySearch) + ")");
        // Everything in the current tokens up to the end of the matched run is dropped, including
        // any tokens before the run.
        const int64_t dropped = run->rightStartIndex + run->length;
        return {std::vector<int>(working.begin() + dropped, working.end()), static_cast<int>(dropped) + seamCount};
    }
    // No match: only the seam punctuation, if any, is removed.
    return {working, seamCount};
}

}  // namespace vocalith
