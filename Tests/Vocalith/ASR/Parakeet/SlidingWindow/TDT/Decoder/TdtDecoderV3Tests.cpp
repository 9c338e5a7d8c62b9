/*
 * Runs TdtDecoderV3 end to end on small generated models: a decoder bundle and joint bundles
 * written to scratch folders and loaded once per test program. Each test feeds encoder frames
 * whose first two hidden units tell the toy joint which token and duration class to produce. Every
 * decode call builds a fresh decoder, so only the TdtDecoderState passed in links one window to
 * the next. The tests check what that state holds afterwards: carried time jump, last token,
 * cached predictor projection and the hidden and cell tensors. Further tests cover start-frame
 * rules, emission limits, the final flush, joint output checks, cancellation, the English
 * blocklist and the v2 blank id.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"

#include "Platform/CoreML/MLModelError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::TdtTestBundles;

namespace {

constexpr int blank = 8192;
using JointShape = TdtTestBundles::JointShape;

// Decoder and joint models of the toy v3 transducer, written once per test program.
struct Models {
    std::shared_ptr<coreml::MLModel> decoder;
    // Filled lazily by jointModel, so only the shapes a test asks for are written and loaded.
    std::map<JointShape, std::shared_ptr<coreml::MLModel>> joints;
};

const coreml::MLModel& decoderModel();

Models& models() {
    // Static so the folder and the bundle written into it outlast every test; the lambda runs only
    // on the first call.
    static testsupport::ScratchFolder folder("vocalith-tdt-decoder");
    static Models instance = [] {
        Models m;
        TdtTestBundles::writeDecoder(folder / "Decoder.mlmodelc");
        m.decoder = coreml::MLModel::load(folder / "Decoder.mlmodelc");
        return m;
    }();
    return instance;
}

const coreml::MLModel& decoderModel() { return *models().decoder; }

const coreml::MLModel& jointModel(JointShape shape = JointShape::standard) {
    static testsupport::ScratchFolder folder("vocalith-tdt-joints");
    auto& joints = models().joints;
    // A shape seen for the first time gets its own bundle, named by the enum's integer value so
    // shapes never share a file; later calls reuse the loaded model.
    auto it = joints.find(shape);
    if (it == joints.end()) {
        const auto path = folder / ("Joint" + std::to_string(static_cast<int>(shape)) + ".mlmodelc");
        TdtTestBundles::writeJoint(path, AsrModelVersion::v3, shape);
        it = joints.emplace(shape, coreml::MLModel::load(path)).first;
    }
    return *it->second;
}

// Encoder frames [1, 1024, T] that the toy joint reads as (token value, duration class).
coreml::MLMultiArrayPtr frames(const std::vector<std::pair<double, int>>& values) {
    // Unit 0 of frame t (flat index t) carries the token value and unit 1 (flat index count + t)
    // the duration class; for three frames, frame 2's class sits at index 5.
    const auto count = static_cast<int64_t>(values.size());
    auto array = MLMultiArray::make({1, 1024, count}, MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < count; ++t) {
        array->setFloatValue(t, static_cast<float>(values[static_cast<size_t>(t)].first));
        array->setFloatValue(count + t, static_cast<float>(values[static_cast<size_t>(t)].second));
    }
    return array;
}

// Each frame is a blank with duration class 0.
std::vector<std::pair<double, int>> silence(int n) { return std::vector<std::pair<double, int>>(static_cast<size_t>(n), {blank, 0}); }

std::vector<std::pair<double, int>> concat(std::vector<std::vector<std::pair<double, int>>> parts) {
    std::vector<std::pair<double, int>> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Valid and audio frame counts both equal the number of values; mid-stream windows must pass last
// = false.
TdtDecoderV3::Window window(const std::vector<std::pair<double, int>>& values, bool last = true) {
    TdtDecoderV3::Window w;
    w.encoderOutput = frames(values);
    w.encoderSequenceLength = static_cast<int>(values.size());
    w.actualAudioFrames = static_cast<int>(values.size());
    w.isLastChunk = last;
    return w;
}

// A new decoder per call, so anything that has to survive between windows must live in state.
TdtHypothesis decode(const TdtDecoderV3::Window& w, TdtDecoderState& state, const TdtConfig& tdt = TdtConfig::defaultConfig(),
                     JointShape shape = JointShape::standard) {
    TdtDecoderV3 decoder(ASRConfig::defaultConfig().withTdtConfig(tdt));
    return decoder.decodeWithTimings(w, decoderModel(), jointModel(shape), state);
}

// Unlike the encoder view tests, this checks only the message, not the error case.
std::string processingMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const ASRError& error) {
        return error.message();
    }
    return "no error";
}

}  // namespace

TEST(TdtDecoderV3Test, TooShortOrPastTheEndDecodesNothingAndKeepsTheState) {
    TdtDecoderState state(2);
    state.timeJump = 7;
    auto w = window(concat({{{5, 1}}, silence(4)}), false);
    w.encoderSequenceLength = 1;
    EXPECT_TRUE(decode(w, state).ySequence.empty());
    w.encoderSequenceLength = 5;
    const auto past = decode(w, state);  // jump 7 starts past the 5 frames
    EXPECT_TRUE(past.ySequence.empty());
    // Neither call consumes the jump of 7 or caches a token or projection.
    EXPECT_EQ(state.timeJump, 7);
    EXPECT_FALSE(state.lastToken || state.predictorOutput);
    EXPECT_EQ(state.cellState->floatValue(0), 0.0f);  // no model ran
}

TEST(TdtDecoderV3Test, StartFrameFollowsTheJumpAdjustmentAndOverride) {
    // Token 5 at frame 0, 6 at 1, 7 at 2 ... the first recorded token tells the start frame.
    std::vector<std::pair<double, int>> ladder;
    for (int i = 0; i < 45; ++i) ladder.push_back({100 + i, 1});
    // Per these cases: a carried jump of 0 starts at frame 25, as the all-blank test's next window
    // also shows; a positive jump is shifted by the adjustment (3 - 2 = 1); a jump of -10 starts
    // at 0; with no jump the adjustment alone sets the start (7); an override beats the jump (40).
    const struct { std::optional<int> jump; int adjustment; std::optional<int> override; int start; } cases[] = {
        {0, 0, std::nullopt, 25}, {3, -2, std::nullopt, 1}, {-10, 0, std::nullopt, 0},
        {std::nullopt, 7, std::nullopt, 7}, {3, 0, 40, 40},
    };
    for (const auto& c : cases) {
        TdtDecoderState state(2);
        state.timeJump = c.jump;
        auto w = window(ladder, false);
        w.contextFrameAdjustment = c.adjustment;
        w.initialTimeIndexOverride = c.override;
        const auto hypothesis = decode(w, state);
        ASSERT_FALSE(hypothesis.ySequence.empty());
        EXPECT_EQ(hypothesis.ySequence.front(), 100 + c.start);
        EXPECT_EQ(hypothesis.timestamps.front(), c.start);
    }
}

TEST(TdtDecoderV3Test, AllBlankWindowVisitsEveryFrameAndLeavesAZeroJump) {
    TdtDecoderState state(2);
    const auto hypothesis = decode(window(silence(30), false), state);
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_FALSE(state.lastToken);
    EXPECT_TRUE(state.predictorOutput);  // the primed blank projection is kept
    // Priming ran the prediction network once, on the blank token.
    EXPECT_NEAR(state.cellState->floatValue(0), std::tanh(0.001 * blank), 1e-5);

    // The next window of the stream starts two seconds in.
    const auto next = decode(window(concat({{{5, 1}}, silence(24), {{6, 1}}, silence(3)}), false), state);
    // Token 5 at frame 0 is never reached: the carried jump of 0 starts this window at frame 25,
    // where token 6 sits.
    EXPECT_EQ(next.ySequence, (std::vector<int>{6}));
    EXPECT_EQ(next.timestamps, (std::vector<int>{25}));
}

TEST(TdtDecoderV3Test, RecordsGlobalFramesDurationsAndTheCarriedJump) {
    TdtDecoderState state(2);
    // Ends on a blank that jumps three frames from the last frame.
    auto w = window(concat({silence(1), {{5, 1}}, {{6, 3}}, silence(2), {{blank, 3}}}), false);
    w.globalFrameOffset = 100;
    const auto hypothesis = decode(w, state);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{101, 102}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{1, 3}));
    ASSERT_EQ(hypothesis.tokenConfidences.size(), 2u);
    EXPECT_NEAR(hypothesis.tokenConfidences[0], TdtTestBundles::tokenProbability(5, AsrModelVersion::v3), 1e-4);
    // The hypothesis score is the sum of the recorded token confidences.
    EXPECT_NEAR(hypothesis.score, hypothesis.tokenConfidences[0] + hypothesis.tokenConfidences[1], 1e-5);
    EXPECT_EQ(hypothesis.lastToken, 6);
    EXPECT_EQ(state.lastToken, 6);
    EXPECT_EQ(state.timeJump, 2);
    EXPECT_TRUE(state.predictorOutput);
}

TEST(TdtDecoderV3Test, TokensBeforeTheEmitFrameAreDecodedButNotRecorded) {
    TdtDecoderState state(2);
    auto w = window(concat({{{5, 1}}, {{6, 1}}, {{7, 1}}, silence(3)}), true);
    w.globalFrameOffset = 10;
    // Tokens sit at global frames 10, 11 and 12; only those at or after frame 12 are recorded, so
    // 5 and 6 are decoded but dropped.
    w.emitTokensAfterGlobalFrame = 12;
    const auto hypothesis = decode(w, state);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{12}));

    auto early = window(concat({{{5, 1}}, {{6, 1}}, silence(3)}), false);
    early.emitTokensAfterGlobalFrame = 50;
    TdtDecoderState other(2);
    const auto hidden = decode(early, other);
    EXPECT_TRUE(hidden.ySequence.empty());
    // No token reaches frame 50, yet both the hypothesis and the state report 6 as last token:
    // unrecorded tokens still count as decoded.
    EXPECT_EQ(hidden.lastToken, 6);
    EXPECT_EQ(other.lastToken, 6);
}

TEST(TdtDecoderV3Test, ZeroDurationRepeatIsForcedOnAndSymbolLimitForcesAdvance) {
    // A joint that emits a held token at every visit: token 5 with duration 0 at frame 1 comes
    // twice, the second forced to advance one frame.
    TdtDecoderState state(2);
    const auto repeated = decode(window(concat({silence(1), {{5, 0}}, silence(3)})), state, TdtConfig::defaultConfig(),
                                 JointShape::withoutRepeatSuppression);
    EXPECT_EQ(repeated.ySequence, (std::vector<int>{5, 5}));
    EXPECT_EQ(repeated.timestamps, (std::vector<int>{1, 1}));
    // The second emission is recorded with duration 1, not the 0 the joint chose.
    EXPECT_EQ(repeated.tokenDurations, (std::vector<int>{0, 1}));

    // One symbol per step: every emission jumps one frame past its own skip.
    TdtConfig single = TdtConfig::defaultConfig();
    single.maxSymbolsPerStep = 1;
    TdtDecoderState other(2);
    // Trace: 5 at frame 0, then duration 1 plus the forced extra frame lands on frame 2 (token 7),
    // then on frame 4, a blank; tokens 6 and 8 are never visited.
    const auto skipping = decode(window(concat({{{5, 1}}, {{6, 1}}, {{7, 1}}, {{8, 1}}, silence(3)})), other, single);
    EXPECT_EQ(skipping.ySequence, (std::vector<int>{5, 7}));
}

TEST(TdtDecoderV3Test, EmissionLimitEndsTheLoopAndTheFlushStillRuns) {
    TdtConfig limited = TdtConfig::defaultConfig();
    limited.maxTokensPerChunk = 2;
    // Tokens 5, 6, 7, 7 at frames 0 to 3, each with duration 1; with a limit of 2, the 7 at frame
    // 2 is never recorded.
    const auto tokens = concat({{{5, 1}}, {{6, 1}}, {{7, 1}}, {{7, 1}}});

    TdtDecoderState notLast(2);
    const auto cut = decode(window(tokens, false), notLast, limited);
    EXPECT_EQ(cut.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(notLast.timeJump, -1);  // stopped at frame 3 of 4

    // On a final window the flush picks up the dropped token where the loop stopped, then
    // meets five blanks.
    TdtDecoderState last(2);
    const auto flushed = decode(window(tokens, true), last, limited);
    EXPECT_EQ(flushed.ySequence, (std::vector<int>{5, 6, 7}));
    // Timestamps 0, 1, 3: the flush resumes at frame 3, so the 7 at frame 2 stays dropped.
    EXPECT_EQ(flushed.timestamps, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(flushed.tokenDurations, (std::vector<int>{1, 1, 1}));
    // After a final window the cached projection and the carried jump are both cleared.
    EXPECT_FALSE(last.predictorOutput);
    EXPECT_FALSE(last.timeJump);
}

TEST(TdtDecoderV3Test, PunctuationAsLastTokenDropsTheCachedProjection) {
    TdtDecoderState state(2);
    // Whether the projection stays cached depends on the last token: it is cleared after 7952 and
    // kept after 5.
    decode(window(concat({{{7952, 1}}, silence(2)}), false), state);
    EXPECT_EQ(state.lastToken, 7952);
    EXPECT_FALSE(state.predictorOutput);
    TdtDecoderState other(2);
    decode(window(concat({{{5, 1}}, silence(2)}), false), other);
    EXPECT_TRUE(other.predictorOutput);
}

TEST(TdtDecoderV3Test, JointOutputsAreChecked) {
    const auto tokens = concat({{{5, 1}}, silence(2)});
    const auto withLanguage = [&](JointShape shape) {
        TdtDecoderState state(2);
        auto w = window(tokens);
        w.language = Language::french;
        const AsrModels::Vocabulary pieces = {{5, "\xE2\x96\x81" "hello"}};
        w.vocabulary = &pieces;
        return decode(w, state, TdtConfig::defaultConfig(), shape);
    };
    // A joint with no top-K outputs still decodes token 5; one with ids but no logits is rejected.
    EXPECT_EQ(withLanguage(JointShape::withoutTopK).ySequence, (std::vector<int>{5}));
    EXPECT_EQ(processingMessage([&] { withLanguage(JointShape::topKIdsOnly); }),
              "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    // A decision of more than one element does not fit its preallocated output.
    try {
        // This error comes from the model layer, not ASRError, so it is caught separately and only
        // checked for naming the token_id output.
        withLanguage(JointShape::wideTokenId);
        ADD_FAILURE() << "a two-element token id was accepted";
    } catch (const coreml::MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("token_id"), std::string::npos) << error.what();
    }

    TdtConfig shortBins = TdtConfig::defaultConfig();
    // With two bins, duration class 3 from frame 0 has no bin and is rejected.
    shortBins.durationBins = {0, 1};
    TdtDecoderState state(2);
    EXPECT_EQ(processingMessage([&] { decode(window(concat({{{5, 3}}, silence(2)})), state, shortBins); }),
              "Duration bin index out of range: 3");
}

TEST(TdtDecoderV3Test, NegativeStartFrameFailsOnTheFirstFrameCopy) {
    TdtDecoderState state(2);
    auto w = window(silence(4));
    // With no carried jump the adjustment of -2 becomes the start frame as is, unlike a negative
    // carried jump, which starts at 0. The first frame copy then fails with EncoderFrameView's
    // index message.
    w.contextFrameAdjustment = -2;
    EXPECT_EQ(processingMessage([&] { decode(w, state); }), "Encoder frame index out of range: -2");
}

TEST(TdtDecoderV3Test, CancellationStopsTheCall) {
    std::stop_source source;
    // The stop is requested before the call; the resulting CancellationError is not an ASRError
    // and is thrown instead of a hypothesis.
    source.request_stop();
    TdtDecoderState state(2);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    EXPECT_THROW(decoder.decodeWithTimings(window(silence(4)), decoderModel(), jointModel(), state, source.get_token()),
                 CancellationError);
}

TEST(TdtDecoderV3Test, EnglishBlocklistUsesTheWholeLogitList) {
    const AsrModels::Vocabulary pieces = {{506, "\xE2\x96\x81" "the"}, {507, "\xE2\x96\x81" "le"}, {2, "\xD0\xB4"}};
    int label = 506;
    float score = 0.9f;
    const std::vector<int> ids = {506, 2, 507};
    const std::vector<float> logits = {3.0f, 2.5f, 1.0f, 0.0f};  // one logit more than ids
    // 506 is replaced by 507, while id 2, listed before it, is passed over. The score becomes a
    // softmax over all four logits, the extra one included: e^(1-3) / (1 + e^-0.5 + e^-2 + e^-3) ≈
    // 0.1353 / 1.7916 ≈ 0.0755.
    TdtDecoderV3::applyEnglishBlocklist(label, score, ids, logits, pieces, blank);
    EXPECT_EQ(label, 507);
    const double sum = 1 + std::exp(-0.5) + std::exp(-2.0) + std::exp(-3.0);
    EXPECT_NEAR(score, std::exp(-2.0) / sum, 1e-6);

    int untouched = 5;
    // With the same candidates, a label of 5 is left as is.
    TdtDecoderV3::applyEnglishBlocklist(untouched, score, ids, logits, pieces, blank);
    EXPECT_EQ(untouched, 5);
    EXPECT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
}

TEST(TdtDecoderV2Test, ForcesTheBlankOf1024) {
    // The default config yields blank id 1024 for v2; a config that already uses 1024 passes
    // through unchanged, other fields included.
    EXPECT_EQ(TdtDecoderV2(ASRConfig::defaultConfig()).config.tdtConfig().blankId, 1024);
    TdtConfig tdt = TdtConfig::defaultConfig();
    tdt.blankId = 1024;
    tdt.maxSymbolsPerStep = 3;
    const ASRConfig config = ASRConfig::defaultConfig().withTdtConfig(tdt);
    EXPECT_EQ(TdtDecoderV2(config).config, config);
}
