/*
 * Tests the CTC keyword spotter in two layers. The first turns audio into a matrix of per-frame
 * log-probabilities through a staged mel-spectrogram and encoder pair. The second searches that
 * matrix for vocabulary terms with CtcDPAlgorithm. The model side runs on fixture bundles whose
 * encoder output spells out requested classes, so each row's best class can be predicted, and
 * shape variants and faulty bundles check input adaptation and failure messages. The search side
 * uses hand-built matrices from sureFrames, where every entry is 0 or -20, so match bounds,
 * thresholds, wildcards and the blank rule can be read off exactly.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "../CtcBundleFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace vocalith;
using testsupport::CtcBundleShape;
using testsupport::CtcTestBundles;
using vocalith::testing::ctcBundles;
using vocalith::testing::ctcTokens;

namespace {

// Builds a spotter over the fixture models for the given shape and key, using the fixture's blank
// id.
CtcKeywordSpotter spotter(const CtcBundleShape& shape = {}, const std::string& key = "standard") {
    const auto& set = ctcBundles(shape, key);
    return CtcKeywordSpotter(set.models, CtcTestBundles::blankId());
}

// std::max_element returns the first of equal maxima, so ties resolve to the lowest class.
int argmax(const std::vector<float>& row) { return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin()); }

std::vector<int> bestClasses(const CtcLogProbMatrix& rows) {
    std::vector<int> classes;
    for (const auto& row : rows) classes.push_back(argmax(row));
    return classes;
}

// Runs action and returns the message of the ASRError it throws, also checking that the case is
// processingFailed. If nothing is thrown, the test fails and an empty string comes back.
std::string processingMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        return error.message();
    }
    ADD_FAILURE() << "no ASRError";
    return {};
}

CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts) {
    CustomVocabularyContext vocabulary;
    // Each term gets weight 10 and the fixture's CTC token ids for its text.
    for (const auto& text : texts) vocabulary.terms.emplace_back(text, 10.0f, std::nullopt, std::nullopt, ctcTokens(text));
    return vocabulary;
}

// A matrix of `frames` rows over `classes` classes in which each listed frame is sure of its class.
CtcLogProbMatrix sureFrames(const std::vector<int>& frameClasses, int classes) {
    CtcLogProbMatrix rows;
    for (int c : frameClasses) {
        // A frame on its chosen class contributes 0 and on any other class -20.
        std::vector<float> row(static_cast<size_t>(classes), -20.0f);
        row[static_cast<size_t>(c)] = 0.0f;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST(CtcLogProbsTest, OneWindowReadsTheSpelledClassesAndKeepsOnlyRealFrames) {
    const std::vector<int> frames = {0, 5, 5, 12, 38, 30, 0};
    const auto audio = CtcTestBundles::audio(frames);
    const auto result = spotter().computeWithStagedModels(audio);
    // 8,960 samples of 240,000 over 188 rows: ceil(8960 / 1276.6) = 8 rows kept.
    ASSERT_EQ(result.totalFrames, 8);
    EXPECT_EQ(result.audioSamplesUsed, 8960);
    // 8,960 samples over 8 rows at 16 kHz give 0.07 s per row.
    EXPECT_DOUBLE_EQ(result.frameDuration, 8960.0 / 8 / 16000);
    // The extra row kept by rounding up reads class 0 in this fixture, so it is appended to the
    // expected classes.
    std::vector<int> expected = frames;
    expected.push_back(0);
    EXPECT_EQ(bestClasses(result.logProbs), expected);
    for (const auto& row : result.logProbs) {
        // Rows hold blankId() + 1 classes, so the blank is the last column.
        ASSERT_EQ(row.size(), static_cast<size_t>(CtcTestBundles::blankId() + 1));
        double total = 0;
        for (float value : row) total += std::exp(value);
        EXPECT_NEAR(total, 1.0, 1e-4);  // log-softmax of the head
    }
}

TEST(CtcLogProbsTest, BundleVariantsOfTheContractGiveTheSameMatrix) {
    const auto audio = CtcTestBundles::audio({3, 3, 20, 38, 7});
    const auto reference = spotter().computeWithStagedModels(audio);
    struct Case {
        const char* name;
        CtcBundleShape shape;
    };
    // Every case starts from the default shape. The assignments below change one field each and
    // are matched to this list by index.
    std::vector<Case> cases = {{"fp16-audio", {}}, {"rank1-audio", {}}, {"rank4-head", {}}, {"fallback-head", {}},
                               {"rank4-mel", {}}, {"no-mel-length", {}}};
    cases[0].shape.halfAudio = true;
    cases[1].shape.flatAudio = true;
    cases[2].shape.head = CtcBundleShape::Head::rank4;
    cases[3].shape.head = CtcBundleShape::Head::fallbackOnly;
    cases[4].shape.melRank4 = true;
    cases[5].shape.melLengthOutput = false;
    // The spotter shapes its input from what the mel model declares.
    const auto& halfAudio = ctcBundles(cases[0].shape, cases[0].name).models.melSpectrogram->modelDescription().inputDescriptionsByName.at("audio");
    EXPECT_EQ(halfAudio.dataType, coreml::MLMultiArrayDataType::float16);
    EXPECT_EQ(ctcBundles(cases[1].shape, cases[1].name).models.melSpectrogram->modelDescription().inputDescriptionsByName.at("audio").multiArrayShape,
              std::vector<int64_t>{240000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = spotter(c.shape, c.name).computeWithStagedModels(audio);
        ASSERT_EQ(result.totalFrames, reference.totalFrames);
        EXPECT_EQ(bestClasses(result.logProbs), bestClasses(reference.logProbs));
        // Row 2 is the frame spelled as class 20. Its value is compared within 1e-3 so that the
        // half-precision audio path still passes.
        EXPECT_NEAR(result.logProbs[2][20], reference.logProbs[2][20], 1e-3);
    }
}

TEST(CtcLogProbsTest, FaultyBundlesFailWithTheirMessages) {
    const auto audio = CtcTestBundles::audio({3, 4});
    struct Case {
        const char* name;
        std::function<void(CtcBundleShape&)> shape;
        std::string message;
    };
    // Messages are compared whole. The rank-2 case reports the shape it received, 188 rows by 39
    // classes.
    const std::vector<Case> cases = {
        {"no-features", [](CtcBundleShape& s) { s.melFeaturesOutput = false; }, "Missing melspectrogram_features from CTC MelSpectrogram model"},
        {"zero-mel-length", [](CtcBundleShape& s) { s.zeroMelLength = true; }, "Invalid mel_length for CTC encoder input"},
        {"no-head", [](CtcBundleShape& s) { s.head = CtcBundleShape::Head::missing; },
         "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
        {"rank2-head", [](CtcBundleShape& s) { s.head = CtcBundleShape::Head::rank2; }, "Unexpected CTC output rank: [188, 39]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtcBundleShape shape;
        c.shape(shape);
        const auto faulty = spotter(shape, c.name);
        EXPECT_EQ(processingMessage([&] { faulty.computeWithStagedModels(audio); }), c.message);
    }
}

TEST(CtcLogProbsTest, LongAudioRunsOverlappingWindowsAndAveragesTheOverlap) {
    using Windows = std::vector<std::pair<int, int>>;
    // No samples give no window, and exactly 240,000 samples fit one window. One sample more
    // starts a second window at 208,000, so consecutive windows overlap by 32,000 samples.
    EXPECT_EQ(CtcKeywordSpotter::windowLayout(0), Windows{});
    EXPECT_EQ(CtcKeywordSpotter::windowLayout(240000), (Windows{{0, 240000}}));
    EXPECT_EQ(CtcKeywordSpotter::windowLayout(240001), (Windows{{0, 240000}, {208000, 240001}}));
    // For 500,000 samples, windows start at 0, 208,000 and 416,000. Each window spans at most
    // 240,000 samples, and the last one ends at the end of the audio.
    EXPECT_EQ(CtcKeywordSpotter::windowLayout(500000), (Windows{{0, 240000}, {208000, 448000}, {416000, 500000}}));

    // 250,000 samples: a full window (188 rows) and one of 42,000 samples (33 rows), the
    // first 25 of which fall on the last 25 rows of the first.
    std::vector<int> frames(196, 9);
    // The switch from 9 to 17 at frame 170 lies inside the overlap, rows 163 to 187 of the first
    // window, so the averaged rows there must still read 17.
    std::fill(frames.begin() + 170, frames.end(), 17);
    auto audio = CtcTestBundles::audio(frames);
    audio.resize(250000, 17.0f);
    const auto result = spotter().computeLogProbsChunked(audio);
    // 250,000 - 208,000 = 42,000 samples give the second window 33 rows, of which 25 repeat rows
    // of the first: 188 + 33 - 25 = 196.
    EXPECT_EQ(result.totalFrames, 188 + 33 - 25);
    EXPECT_EQ(result.audioSamplesUsed, 250000);
    // The frame duration comes from the full first window: 240,000 samples over 188 rows at 16
    // kHz.
    EXPECT_NEAR(result.frameDuration, 240000.0 / 188 / 16000, 1e-12);
    const auto classes = bestClasses(result.logProbs);
    EXPECT_EQ(classes[100], 9);
    EXPECT_EQ(classes[180], 17);
    EXPECT_EQ(classes[classes.size() - 2], 17);  // the last row is partly padding
    const auto spotted = spotter().spotKeywordsWithLogProbs(audio, vocabularyOf({"xyz"}));
    // Spotting on long audio reports the same frame count as the windowed matrix.
    EXPECT_EQ(spotted.totalFrames, result.totalFrames);
}

TEST(CtcLogProbsTest, WindowJoinEdgeCases) {
    using Result = CtcKeywordSpotter::CtcLogProbResult;
    const std::vector<float> a = {std::log(0.2f), std::log(0.8f)};
    const std::vector<float> b = {std::log(0.6f), std::log(0.4f), 0.0f};
    // 32,000 samples at 16 kHz are 2 s, which is two frames at 1 s per frame.
    const double duration = 32000.0 / 16000 / 2;  // two overlap frames
    // A later window no longer than the overlap is averaged in and adds nothing.
    const auto merged = CtcKeywordSpotter::mergeWindows({Result{{a, a, a}, duration, 3, 1}, Result{{b}, duration, 1, 1}}, 7);
    ASSERT_EQ(merged.totalFrames, 3);
    EXPECT_EQ(merged.logProbs[1], a);
    ASSERT_EQ(merged.logProbs[2].size(), 2u);  // rows of different lengths combine over the shorter
    // Averaging is done on probabilities, not log values: (0.2 + 0.6) / 2 = 0.4 and (0.8 + 0.4) /
    // 2 = 0.6. The third entry of b is dropped.
    EXPECT_NEAR(std::exp(merged.logProbs[2][0]), 0.4, 1e-6);
    EXPECT_NEAR(std::exp(merged.logProbs[2][1]), 0.6, 1e-6);
    EXPECT_EQ(merged.audioSamplesUsed, 7);
    // A first window without rows gives nothing, whatever follows.
    const auto empty = CtcKeywordSpotter::mergeWindows({Result{{}, 0.0, 0, 0}, Result{{a}, duration, 1, 1}}, 9);
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_EQ(empty.audioSamplesUsed, 0);
}

TEST(CtcLogProbsTest, LogSoftmaxTemperatureAndBlankBias) {
    const std::vector<float> row = {1.0f, 2.0f, 3.0f};
    const auto plain = CtcKeywordSpotter::logSoftmax(row, 1.0f);
    // At temperature 1, the gap between two log-probabilities equals the gap between the logits, 3
    // - 2 = 1.
    EXPECT_NEAR(plain[2] - plain[1], 1.0f, 1e-6);
    const auto hot = CtcKeywordSpotter::logSoftmax(row, 2.0f);
    // Temperature 2 scales the logits before normalising, which halves the gap to 0.5.
    EXPECT_NEAR(hot[2] - hot[1], 0.5f, 1e-6);
    EXPECT_TRUE(CtcKeywordSpotter::logSoftmax({}, 1.0f).empty());
    // The last two arguments are temperature and blank bias. With blank id 1, the bias 0.5 is
    // subtracted from column 1 after the log-softmax, and the other columns and the empty row stay
    // as they were.
    const auto biased = CtcKeywordSpotter::applyLogSoftmax({row, {}}, 1, 1.0f, 0.5f);
    EXPECT_NEAR(biased[0][1], plain[1] - 0.5f, 1e-6);
    EXPECT_EQ(biased[0][0], plain[0]);
    EXPECT_TRUE(biased[1].empty());
    // A blank id past the end of the row leaves the row unchanged.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax({row}, 7, 1.0f, 0.5f)[0], plain);  // blank outside the row
}

TEST(CtcKeywordSpottingTest, FindsASpelledTermAtItsFramesAndMissesAnAbsentOne) {
    const std::vector<int> tokens = ctcTokens("hello");
    // Ten leading frames and eight trailing frames of class 0 surround the spelled word.
    std::vector<int> frames(10, 0);
    const auto word = CtcTestBundles::spelled(tokens, 2);
    frames.insert(frames.end(), word.begin(), word.end());
    frames.insert(frames.end(), 8, 0);
    // The audio has no frames for "world", so only "hello" may be detected.
    const auto result = spotter().spotKeywordsWithLogProbs(CtcTestBundles::audio(frames), vocabularyOf({"hello", "world"}));
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& detection = result.detections.front();
    EXPECT_EQ(detection.term.text, "hello");
    EXPECT_EQ(detection.startFrame, 10);
    // endFrame is exclusive, as in the matches below, so the detection covers frames 10 to 15.
    EXPECT_EQ(detection.endFrame, 16);
    EXPECT_GT(detection.score, -0.5f);
    EXPECT_EQ(detection.totalFrames, result.totalFrames);
    // Times are frame indices multiplied by the frame duration.
    EXPECT_DOUBLE_EQ(detection.startTime, 10 * result.frameDuration);
    EXPECT_DOUBLE_EQ(detection.endTime, 16 * result.frameDuration);
    EXPECT_EQ(result.logProbs.size(), static_cast<size_t>(result.totalFrames));

    // Empty audio gives no rows, so every frame count and the duration stay zero.
    const auto none = spotter().spotKeywordsWithLogProbs({}, vocabularyOf({"hello"}));
    EXPECT_TRUE(none.detections.empty());
    EXPECT_EQ(none.totalFrames, 0);
    EXPECT_EQ(none.frameDuration, 0.0);
}

TEST(CtcKeywordSpottingTest, TermsThatCannotBeSpottedAreSkipped) {
    const auto logProbs = sureFrames({1, 2, 3, 4}, 6);
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("ab", 1.0f, std::nullopt, std::nullopt, std::vector<int>{1, 2});   // shorter than minTermLength
    vocabulary.terms.emplace_back("abc");                                                              // no token ids
    vocabulary.terms.emplace_back("abd", 1.0f, std::nullopt, std::nullopt, std::vector<int>{});      // empty ids
    vocabulary.terms.emplace_back("abcdef", 1.0f, std::nullopt, std::nullopt, std::vector<int>{1, 2, 3, 4, 1});  // more tokens than frames
    vocabulary.terms.emplace_back("bcd", 1.0f, std::nullopt, std::vector<int>{2, 3});                 // subword ids used when no CTC ids
    // The toy spotter uses blank id 5, a class that no frame of this matrix chooses.
    const CtcKeywordSpotter toy(ctcBundles().models, 5);
    const auto result = toy.spotKeywordsFromLogProbs(logProbs, 0.08, vocabulary);
    ASSERT_EQ(result.detections.size(), 1u);
    // "bcd" has no CTC ids, so its subword ids (2, 3) are searched instead. They match frames 1
    // and 2, with the exclusive end at 3.
    EXPECT_EQ(result.detections[0].term.text, "bcd");
    EXPECT_EQ(result.detections[0].startFrame, 1);
    EXPECT_EQ(result.detections[0].endFrame, 3);
    // An empty matrix yields no detections for any term.
    EXPECT_TRUE(toy.spotKeywordsFromLogProbs({}, 0.08, vocabulary).detections.empty());
}

TEST(CtcKeywordSpottingTest, PeaksMergeAndThresholdsRelaxForLongTerms) {
    // Blank is class 0; the term (1, 2) occurs twice well apart.
    const auto logProbs = sureFrames({0, 1, 2, 0, 0, 0, 0, 1, 2, 0}, 3);
    const auto twice = CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, {1, 2}, -5.0f, true, 0);
    ASSERT_EQ(twice.size(), 2u);
    // Each match holds a score, a start and an exclusive end, so the term at frames 1 and 2 gives
    // (0, 1, 3).
    EXPECT_EQ(twice[0], (CtcSpotMatch{0.0f, 1, 3}));
    EXPECT_EQ(twice[1], (CtcSpotMatch{0.0f, 7, 9}));
    // Touching matches merge: higher score's start, later end.
    const auto touching = sureFrames({1, 2, 1, 2}, 3);
    // The occurrences at frames 0–1 and 2–3 touch at frame 2, so they are reported as one match
    // from 0 to 4.
    const auto merged = CtcDPAlgorithm::ctcWordSpotMultiple(touching, {1, 2}, -50.0f, true, 0);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].startFrame, 0);
    EXPECT_EQ(merged[0].endFrame, 4);
    // A plateau yields its last row; the constrained search its first.
    const auto plateau = CtcDPAlgorithm::ctcWordSpotMultiple(sureFrames({1, 0, 0, 0}, 3), {1}, -5.0f, false, 0);
    ASSERT_EQ(plateau.size(), 1u);
    EXPECT_EQ(plateau[0].endFrame, 1);
    EXPECT_EQ(CtcDPAlgorithm::constrained(sureFrames({1, 0, 0, 0}, 3), {1}, 0, 4, 0), (CtcSpotMatch{0.0f, 0, 1}));

    // Thresholds: −15 without a minimum whatever the length; a given minimum relaxes by one per
    // token beyond three (a 6-token term scoring −12.5 passes −10 − 3).
    const CtcKeywordSpotter toy(ctcBundles().models, 0);
    CtcLogProbMatrix weak;
    // Frame c - 1 gives -12.5 to class c and -40 to the rest, so spelling tokens 1 to 6 in order
    // averages -12.5 per token.
    for (int c = 1; c <= 6; ++c) {
        std::vector<float> row(8, -40.0f);
        row[static_cast<size_t>(c)] = -12.5f;
        weak.push_back(row);
    }
    CustomVocabularyContext six;
    six.terms.emplace_back("sixtokens", 1.0f, std::nullopt, std::nullopt, std::vector<int>{1, 2, 3, 4, 5, 6});
    // With a minimum of -10 and six tokens, the threshold is -10 - (6 - 3) = -13, which -12.5
    // passes.
    EXPECT_EQ(toy.spotKeywordsFromLogProbs(weak, 0.08, six, -10.0f).detections.size(), 1u);
    // Without a minimum, the fixed -15 applies, which -12.5 also passes.
    EXPECT_EQ(toy.spotKeywordsFromLogProbs(weak, 0.08, six).detections.size(), 1u);
    // -9 - 3 = -12, which -12.5 misses.
    EXPECT_TRUE(toy.spotKeywordsFromLogProbs(weak, 0.08, six, -9.0f).detections.empty());
    six.terms[0].ctcTokenIds = std::vector<int>{1, 2, 3};
    // Three tokens get no relaxation, so -12.5 fails against -10.
    EXPECT_TRUE(toy.spotKeywordsFromLogProbs(weak, 0.08, six, -10.0f).detections.empty());
}

TEST(CtcKeywordSpottingTest, WildcardsAndConstrainedWindows) {
    const auto logProbs = sureFrames({0, 1, 2, 3, 0}, 4);
    // A wildcard matches any frame at no cost but takes one; scores divide by real tokens only.
    const auto wild = CtcDPAlgorithm::constrained(logProbs, {1, -1, 3}, 0, 5, 0);
    // Token 1 is at frame 1, the wildcard takes frame 2, and token 3 is at frame 3, so the match
    // ends one past it, at 4.
    EXPECT_EQ(wild, (CtcSpotMatch{0.0f, 1, 4}));
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({1, -1, 3}), 2);
    const auto onlyWild = CtcDPAlgorithm::ctcWordSpotMultiple(sureFrames({0, 0, 0}, 4), {-1, -1}, -1.0f, false, 0);
    ASSERT_FALSE(onlyWild.empty());
    // A term made only of wildcards scores 0.
    EXPECT_EQ(onlyWild[0].score, 0.0f);
    // Windows that hold no alignment score −∞ at their clamped start.
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    // A start equal to the end leaves no frame, so the score is minus infinity at (3, 3).
    EXPECT_EQ(CtcDPAlgorithm::constrained(logProbs, {1, 2}, 3, 3, 0), (CtcSpotMatch{minusInfinity, 3, 3}));
    // Start -4 clamps to 0, and two frames cannot hold three tokens.
    EXPECT_EQ(CtcDPAlgorithm::constrained(logProbs, {1, 2, 3}, -4, 2, 0), (CtcSpotMatch{minusInfinity, 0, 0}));
    EXPECT_EQ(CtcDPAlgorithm::constrained(logProbs, {}, 0, 5, 0).score, minusInfinity);
    // A token id outside the rows is unreachable.
    EXPECT_LT(CtcDPAlgorithm::constrained(logProbs, {9}, 0, 5, 0).score, -1e38f);
    // Inside a narrower window the frames are still rows of the whole matrix.
    EXPECT_EQ(CtcDPAlgorithm::constrained(logProbs, {2, 3}, 2, 5, 0), (CtcSpotMatch{0.0f, 2, 4}));
}

TEST(CtcKeywordSpottingTest, RepeatedTokensNeedTheBlankBetweenThem) {
    const auto tables = CtcDPAlgorithm::fillDPTable(sureFrames({1, 1}, 3), {1, 1}, 0);
    // With no blank frame between them, two equal tokens cannot each take a class-1 frame, so the
    // entry for 2 frames and 2 tokens falls below -10.
    EXPECT_LT(tables.score(2, 2), -10.0f);  // no blank between the two 1s
    const auto spaced = CtcDPAlgorithm::fillDPTable(sureFrames({1, 0, 1}, 3), {1, 1}, 0);
    // Frames 1, blank, 1 spell the pair at no cost, from frame 0 to an exclusive end of 3.
    EXPECT_EQ(spaced.score(3, 2), 0.0f);
    EXPECT_EQ(spaced.start(3, 2), 0);
    EXPECT_EQ(spaced.end(3, 2), 3);
    // The entry for no frames and no tokens is the zero-cost start.
    EXPECT_EQ(spaced.score(0, 0), 0.0f);
}
