/*
 * Runs the transducer and the auxiliary CTC model over one synthetic clip, then checks that
 * context biasing swaps a recognised word for a vocabulary term only when the CTC audio supports
 * the term. `boost` builds the audio from a transducer script overlaid with CTC frames,
 * transcribes it, spots keywords, then rescores the transcript with the thresholds for the
 * vocabulary's size. The transducer bundle sits in function-local statics, so it is written and
 * loaded once and shared by both tests. One test hears "mondo" and expects a replacement; the
 * other hears "monde" and expects none.
 */
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "../CtcBundleFixture.hpp"
#include "Support/TdtTestBundles.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vocalith;
using testsupport::CtcTestBundles;
using testsupport::TdtSegment;
using testsupport::TdtTestBundles;

namespace {

// Both the transducer script and the CTC frames use this width, so their word spans line up: the
// middle word covers frames 2 + 6 = 8 to 2 + 12 = 14, the detection bounds the first test expects.
constexpr int wordFrames = 6;

// The toy transducer (v2) hears "hello monde again": six frames per word between silences.
std::vector<float> transducerAudio() {
    // The script is two blank frames, three six-frame words and three blank frames, 23 frames in
    // all.
    const double blank = AsrModelVersion(AsrModelVersion::v2).blankId();
    return TdtTestBundles::audio({{blank, 2, 0}, {5, wordFrames, 1}, {11, wordFrames, 1}, {8, wordFrames, 1}, {blank, 3, 0}},
                                 AsrModelVersion::v2);
}

// What the auxiliary CTC model hears in the same frames: "hello", then `middle`, then "again".
std::vector<int> ctcFrames(const std::string& middle) {
    // Two leading frames of class 0 pad the CTC stream to match the transducer's two leading
    // silent frames.
    std::vector<int> frames(2, 0);
    for (const std::string& word : {std::string("hello"), middle, std::string("again")}) {
        const std::vector<int> tokens = vocalith::testing::ctcTokens(word);
        // Integer division gives each token an equal share of the six frames (three tokens get two
        // each), and the resize below repeats the last token to fill any remainder.
        const int each = wordFrames / static_cast<int>(tokens.size());
        std::vector<int> spelled = CtcTestBundles::spelled(tokens, each);
        spelled.resize(wordFrames, spelled.back());
        frames.insert(frames.end(), spelled.begin(), spelled.end());
    }
    // Three trailing frames match the transducer's three closing silent frames, so both streams
    // have the same length.
    frames.insert(frames.end(), 3, 0);
    return frames;
}

// The way the sliding-window recognizer boosts one window: transcript and token timings from
// the transducer, the CTC matrix of the same audio, then rescoring with the size thresholds.
struct Outcome {
    ASRResult transcription;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    VocabularyRescorer::RescoreOutput rescored;
};

// Mirrors one sliding-window boost: transcript and token timings, CTC log-probs of the same audio,
// then rescoring; the intermediate results are returned so tests can check each stage.
Outcome boost(const std::string& spokenMiddle, const CustomVocabularyContext& vocabulary) {
    static testsupport::ScratchFolder folder("vocalith-e2e-tdt");
    static const AsrModels transducer = [] {
        TdtTestBundles::write(folder / "v2", AsrModelVersion::v2);
        return TdtTestBundles::load(folder / "v2", AsrModelVersion::v2);
    }();
    const auto& ctc = vocalith::testing::ctcBundles();
    const std::vector<float> audio = CtcTestBundles::overlaid(transducerAudio(), ctcFrames(spokenMiddle));

    Outcome outcome;
    TdtDecoderState state(2);
    outcome.transcription = AsrManager::make(ASRConfig::defaultConfig(), transducer)->transcribe(audio, state);
    const CtcKeywordSpotter spotter(ctc.models, static_cast<int>(ctc.models.vocabulary->size()));
    outcome.spotted = spotter.spotKeywordsWithLogProbs(audio, vocabulary);
    const auto rescorer = VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::defaultConfig(), ctc.folder);
    // With ten or fewer terms the size config gives a minimum similarity of 0.50 and a boost of
    // 4.5.
    const auto sizeConfig = ContextBiasingConstants::rescorerConfig(static_cast<int>(vocabulary.terms.size()));
    // The 0.5 is the time margin; the similarity floor is the stricter of the size threshold and
    // the vocabulary's own minimum.
    outcome.rescored = rescorer.ctcTokenRescore(outcome.transcription.text, *outcome.transcription.tokenTimings, outcome.spotted.logProbs,
                                                outcome.spotted.frameDuration, sizeConfig.cbw, 0.5,
                                                std::max(sizeConfig.minSimilarity, vocabulary.minSimilarity));
    return outcome;
}

// Each term gets weight 10 and its CTC token ids, which the spotter and rescorer need; terms
// without tokens are ignored by the rescorer.
CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts) {
    CustomVocabularyContext vocabulary;
    for (const auto& text : texts)
        vocabulary.terms.emplace_back(text, 10.0f, std::nullopt, std::nullopt, vocalith::testing::ctcTokens(text));
    return vocabulary;
}

}  // namespace

TEST(ContextBiasingEndToEndTest, TermHeardByTheCtcModelReplacesTheRecognisedWord) {
    const Outcome outcome = boost("mondo", vocabularyOf({"Mondo"}));
    ASSERT_EQ(outcome.transcription.text, "hello monde again");

    ASSERT_EQ(outcome.spotted.detections.size(), 1u);
    const auto& detection = outcome.spotted.detections.front();
    EXPECT_EQ(detection.term.text, "Mondo");
    EXPECT_EQ(detection.startFrame, 2 + wordFrames);
    EXPECT_EQ(detection.endFrame, 2 + 2 * wordFrames);

    EXPECT_TRUE(outcome.rescored.wasModified);
    EXPECT_EQ(outcome.rescored.text, "hello Mondo again");
    ASSERT_EQ(outcome.rescored.replacements.size(), 1u);
    const auto& replacement = outcome.rescored.replacements.front();
    EXPECT_EQ(replacement.originalWord, "monde");
    EXPECT_EQ(replacement.replacementWord, "Mondo");
    EXPECT_TRUE(replacement.shouldReplace);
    EXPECT_LT(replacement.originalScore, *replacement.replacementScore);
    // `rfind` from position 0 returning 0 is a prefix test on the reason string.
    EXPECT_EQ(replacement.reason.rfind("CTC-vs-CTC: 'Mondo'=", 0), 0u) << replacement.reason;
}

TEST(ContextBiasingEndToEndTest, WordTheAudioConfirmsStaysWhateverTheSpelling) {
    // The CTC model hears "monde" itself: the term scores far below the recognised word.
    const Outcome outcome = boost("monde", vocabularyOf({"Mondo"}));
    ASSERT_EQ(outcome.transcription.text, "hello monde again");
    // Half of the term matches, which spotting still reports, about one wrong token short.
    for (const auto& detection : outcome.spotted.detections) EXPECT_LT(detection.score, -5.0f);
    EXPECT_FALSE(outcome.rescored.wasModified);
    EXPECT_EQ(outcome.rescored.text, "hello monde again");
    EXPECT_TRUE(outcome.rescored.replacements.empty());
}
