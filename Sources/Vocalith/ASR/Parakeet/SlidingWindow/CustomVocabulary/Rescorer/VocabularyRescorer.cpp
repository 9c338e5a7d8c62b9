/*
 * Turns token timings into timed words and runs one rescoring pass over them. ctcTokenRescore
 * builds the word list and sets up a Pass. Either the term-centric search or the BK-tree
 * word-centric search then fills the pass's pending replacements, which go to finalizePass. A Pass
 * holds references to the word list and the log-probabilities, so both must outlive it.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <cmath>

namespace vocalith {

namespace {

// The UTF-8 bytes of the word mark, matched as a three-byte prefix.
const std::string_view wordMark = "\xE2\x96\x81";  // U+2581

// Appends the word when it holds more than spaces and tabs, trimmed of them.
void closeWord(std::vector<VocabularyRescorer::WordTiming>& words, const VocabularyRescorer::WordTiming& current) {
    // An empty word is skipped before trimming. A word of only spaces and tabs trims to empty and
    // is dropped too, so its time range never enters the list.
    if (current.word.empty()) return;
    std::string trimmed = VocabularyText::trimmed(current.word, StringUtils::isHorizontalSpace);
    if (!trimmed.empty()) words.push_back({std::move(trimmed), current.startTime, current.endTime});
}

}  // namespace

bool isWordBoundary(std::string_view piece) { return piece.starts_with(wordMark) || piece.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view piece) {
    // The mark is tested first; a piece that starts with a space loses only that one byte.
    if (piece.starts_with(wordMark)) return std::string(piece.substr(wordMark.size()));
    if (piece.starts_with(' ')) return std::string(piece.substr(1));
    return std::string(piece);
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
    // For 6 tokens with a reference of 3 and a base of 4.5: log2(2) = 1, giving 4.5 × 1.3 = 5.85.
    // At 3 tokens or fewer, or with adaptive thresholds off, the base is returned unchanged.
    if (!useAdaptiveThresholds || tokenCount <= referenceTokenCount) return baseCbw;
    return baseCbw * (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount)));
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> tokenizer)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(tokenizer)),
      useBKTree_(ContextBiasingConstants::useBkTree),
      bkTreeMaxDistance_(ContextBiasingConstants::bkTreeMaxDistance),
      config_(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const std::filesystem::path folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    auto tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config, std::move(tokenizer));
}

VocabularyRescorer VocabularyRescorer::withBKTree() const {
    // The tree is built over the terms as they are now, and the rescorer it was called on is left
    // unchanged.
    VocabularyRescorer copy = *this;
    copy.useBKTree_ = true;
    copy.bkTree_.emplace(vocabulary_.terms);
    return copy;
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokenTimings) const {
    std::vector<WordTiming> words;
    WordTiming current;
    for (const TokenTiming& timing : tokenTimings) {
        const std::string& token = timing.token;
        // Empty pieces and the blank and pad markers are skipped without closing the current word,
        // so a word split around a blank still joins up.
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        const bool opens = isWordBoundary(token);
        // A piece without the boundary mark extends the open word. A markless piece with no word
        // open starts a new word as it is.
        if (!opens && !current.word.empty()) {
            current.word += token;
            current.endTime = timing.endTime;
            continue;
        }
        closeWord(words, current);
        // For the pieces "▁New", "▁Yo", "rk", the words are "New" and "York", with York timed from
        // the start of "▁Yo" to the end of "rk".
        current = {opens ? stripWordBoundaryPrefix(token) : token, timing.startTime, timing.endTime};
    }
    closeWord(words, current);
    return words;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds, float minSimilarity) const {
    const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
    // With no words or no CTC scores, the transcript comes back unchanged and marked as not
    // modified.
    if (words.empty() || logProbs.empty()) return {transcript, {}, false};
    Pass pass = beginPass(words, logProbs, frameDuration, cbw, marginSeconds);
    if (useBKTree_) {
        rescoreWithConstrainedCTCWordCentric(pass, minSimilarity);
    } else {
        rescoreWithConstrainedCTCTermCentric(pass, minSimilarity);
    }
    // The output text is rebuilt from the word list, so `transcript` is used only in the early
    // return above.
    return finalizePass(std::move(pass.pending), words);
}

}  // namespace vocalith
