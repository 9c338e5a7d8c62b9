#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "../CtcBundleFixture.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace vocalith::testing {

constexpr double rescoreFrame = 0.08;

// The toy CTC model's log-probabilities for frames that read as the given classes.
inline CtcLogProbMatrix toyLogProbs(const std::vector<int>& frameClasses) {
    const int classes = testsupport::CtcTestBundles::blankId() + 1;
    CtcLogProbMatrix logits;
    for (int c : frameClasses) {
        std::vector<float> row(static_cast<size_t>(classes));
        for (int i = 0; i < classes; ++i) row[static_cast<size_t>(i)] = static_cast<float>(-testsupport::CtcTestBundles::logitScale * (i - c) * (i - c));
        logits.push_back(row);
    }
    return CtcKeywordSpotter::applyLogSoftmax(logits, classes - 1);
}

// A word recognised as `word` and heard as `spoken` over `frames` frames; a joined word is heard
// without the word-boundary mark, as the rest of the word before it.
struct SpokenWord {
    std::string word;
    std::string spoken;
    int frames = 6;
    bool joined = false;
};

// Token timings (one piece per word) and the CTC matrix of a sentence: words apart by one blank
// frame, two blank frames around.
struct Sentence {
    std::string transcript;
    std::vector<TokenTiming> timings;
    CtcLogProbMatrix logProbs;
};

inline Sentence sentence(const std::vector<SpokenWord>& words) {
    Sentence s;
    const int blank = testsupport::CtcTestBundles::blankId();
    std::vector<int> frames(2, blank);
    for (const SpokenWord& word : words) {
        if (frames.size() > 2) frames.push_back(blank);
        const int first = static_cast<int>(frames.size());
        const std::vector<int> tokens = word.joined ? ctcTokensWithoutBoundary(word.spoken) : ctcTokens(word.spoken);
        std::vector<int> spelled = testsupport::CtcTestBundles::spelled(tokens, std::max(1, word.frames / static_cast<int>(tokens.size())));
        spelled.resize(static_cast<size_t>(word.frames), spelled.back());
        frames.insert(frames.end(), spelled.begin(), spelled.end());
        s.timings.push_back({" " + word.word, 0, first * rescoreFrame, (first + word.frames) * rescoreFrame, 0.9f});
        s.transcript += (s.transcript.empty() ? "" : " ") + word.word;
    }
    frames.insert(frames.end(), 2, blank);
    s.logProbs = toyLogProbs(frames);
    return s;
}

inline CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(text, 10.0f, std::move(aliases), std::nullopt, ctcTokens(text));
}

inline VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, VocabularyRescorer::Config config = {}) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    const auto& set = ctcBundles();
    return VocabularyRescorer::create(CtcKeywordSpotter(set.models, testsupport::CtcTestBundles::blankId()), std::move(vocabulary),
                                      config, set.folder);
}

// One pass the way the sliding-window recognizer runs it: boost 4.5, margin 0.5 s.
inline VocabularyRescorer::RescoreOutput rescore(const VocabularyRescorer& r, const Sentence& s, float minSimilarity = 0.5f) {
    return r.ctcTokenRescore(s.transcript, s.timings, s.logProbs, rescoreFrame, 4.5f, 0.5, minSimilarity);
}

}  // namespace vocalith::testing
