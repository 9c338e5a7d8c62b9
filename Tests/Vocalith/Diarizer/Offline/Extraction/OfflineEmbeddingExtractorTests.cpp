/*
 * Checks OfflineEmbeddingExtractor. It runs the FBANK model over each window's audio and gives the
 * features, together with per-speaker frame masks, to the embedding model. It then maps the
 * 256-value embeddings to 128-value rho vectors with PLDATransform. The suite writes and loads the
 * bundles once and shares them through static pointers. extractor() builds a fresh extractor per
 * config from those shared models, and embeddingVariant adds bundles whose weights input is
 * declared differently. The cases cover weights-shape resolution, zero padding, mask selection,
 * window placement fallback and embedding reuse. The last test checks WeightInterpolation.
 */
#include "Support/OfflineDiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Utils/WeightInterpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::DiarizerTurn;
using testsupport::OfflineDiarizerTestBundles;
using Weights = OfflineDiarizerTestBundles::Weights;
namespace fs = std::filesystem;

namespace {

class OfflineEmbeddingExtractorTest : public ::testing::Test {
protected:
    // Runs once per suite, so the bundles are written and loaded a single time.
    static void SetUpTestSuite() {
        folder = new testsupport::ScratchFolder("offline-embedding");
        OfflineDiarizerTestBundles::write(folder->path());
        models = new OfflineDiarizerModels(OfflineDiarizerTestBundles::load(folder->path()));
    }
    static void TearDownTestSuite() {
        // The models are deleted before the folder that holds their bundle files.
        delete models;
        delete folder;
    }

    static OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}) {
        return OfflineEmbeddingExtractor(models->fbankModel, models->embeddingModel, PLDATransform(models->pldaRhoModel, models->pldaPsi),
                                         std::move(config));
    }

    // A variant is written only if its bundle is not already there, so later calls with the same
    // name reuse the first one.
    static std::shared_ptr<coreml::MLModel> embeddingVariant(Weights weights, const std::string& name) {
        const fs::path bundle = folder->path() / (name + ".mlmodelc");
        if (!fs::exists(bundle)) OfflineDiarizerTestBundles::writeEmbedding(bundle, weights);
        return coreml::MLModel::load(bundle);
    }

    // One window whose local speakers are on where `on` says (frame → speakers).
    static SegmentationOutput windows(int64_t count, const std::function<std::vector<int>(int64_t window, int64_t frame)>& on) {
        // Builds count windows placed 2 s apart, whose frames split 10 s evenly, with weight 1 for
        // each local speaker that on(window, frame) lists.
        SegmentationOutput out;
        out.numChunks = count;
        out.numFrames = DiarizerTestBundles::frames;
        out.numSpeakers = 3;
        out.frameDuration = 10.0 / DiarizerTestBundles::frames;
        for (int64_t c = 0; c < count; ++c) {
            FrameMatrix weights(out.numFrames, 3);
            for (int64_t f = 0; f < out.numFrames; ++f)
                for (const int s : on(c, f)) weights.row(f)[static_cast<size_t>(s)] = 1.0f;
            out.speakerWeights.push_back(std::move(weights));
            out.chunkOffsets.push_back(2.0 * static_cast<double>(c));
        }
        return out;
    }

    static double cosine(const std::vector<float>& a, const std::vector<float>& b) {
        // Accumulates in double, so float rounding does not blur similarities near 1. The length
        // of a sets the loop.
        double dot = 0, na = 0, nb = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            dot += static_cast<double>(a[i]) * b[i];
            na += static_cast<double>(a[i]) * a[i];
            nb += static_cast<double>(b[i]) * b[i];
        }
        return dot / std::sqrt(na * nb);
    }

    // Shared by every test in the suite; set in SetUpTestSuite and null before it.
    static testsupport::ScratchFolder* folder;
    static OfflineDiarizerModels* models;
};

testsupport::ScratchFolder* OfflineEmbeddingExtractorTest::folder = nullptr;
OfflineDiarizerModels* OfflineEmbeddingExtractorTest::models = nullptr;

coreml::MLFeatureDescription described(std::vector<int64_t> shape, std::vector<std::vector<int64_t>> enumerated = {},
                                       std::vector<coreml::MLMultiArrayShapeConstraint::SizeRange> ranges = {}) {
    // Any parts left empty model a bundle that declares only a plain shape, only enumerated shapes
    // or only size ranges.
    coreml::MLFeatureDescription feature;
    feature.multiArrayShape = std::move(shape);
    feature.shapeConstraint.enumeratedShapes = std::move(enumerated);
    feature.shapeConstraint.sizeRanges = std::move(ranges);
    return feature;
}

}  // namespace

TEST_F(OfflineEmbeddingExtractorTest, ShapeRulesOfTheWeightsInput) {
    using E = OfflineEmbeddingExtractor;
    const struct {
        const char* name;
        coreml::MLFeatureDescription feature;
        int64_t count;
        std::vector<int64_t> shape;
    } cases[] = {
        {"fixed", described({1, 589}), 589, {1, 589}},
        {"flexible last, positive before", described({3, 0}), 3, {3, 3}},
        {"flexible last, nothing usable", described({0, -1}), 589, {1, 589}},
        {"enumerated: the first shape", described({1, 100}, {{1, 294}, {1, 589}}), 100, {1, 294}},
        {"ranges only: lower bounds, flexible from the fallback", described({}, {}, {{1, 1}, {0, -1}}), 589, {1, 589}},
        {"nothing declared", described({}), 589, {1, 589}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 589 is the count used when the declaration gives nothing positive. {3, 0} takes its
        // positive leading 3, {0, -1} falls back to 589, and the enumerated case still counts from
        // multiArrayShape's 100.
        const int64_t count = E::resolveElementCount(c.feature, 589);
        EXPECT_EQ(count, c.count);
        // The fallback shape has max(dimensionHint, 2) ones with the resolved count last. With no
        // declared shape this gives {1, 589}, whose 589 fills the flexible slot in the ranges-only
        // case.
        std::vector<int64_t> fallback(static_cast<size_t>(std::max<int64_t>(E::dimensionHint(c.feature), 2)), 1);
        fallback.back() = count;
        EXPECT_EQ(E::sanitizedShape(c.feature, fallback), c.shape);
    }
}

TEST_F(OfflineEmbeddingExtractorTest, ConstructionReadsTheBundlesFeatures) {
    OfflineDiarizerConfig config;
    // A batch size of zero is raised to one, and below 64 is capped at 32.
    config.embedding.batchSize = 0;
    const auto small = extractor(config);
    EXPECT_EQ(small.modelBatchLimit(), 1);
    // Shapes come from the bundle's declared features: 160000 audio samples, which is 10 s at 16
    // kHz, and 589 weight frames.
    EXPECT_EQ(small.fbankInputShape(), (std::vector<int64_t>{1, 1, 160000}));
    EXPECT_EQ(small.audioSampleCount(), 160000);
    EXPECT_EQ(small.weightInputShape(), (std::vector<int64_t>{1, 589}));
    EXPECT_EQ(small.weightFrameCount(), 589);
    config.embedding.batchSize = 64;
    EXPECT_EQ(extractor(config).modelBatchLimit(), 32);

    // A shorter window copies at most its own samples into the longer input.
    config.segmentation.windowDurationSeconds = 5;
    // 5 s at 16,000 samples per second gives 80000 samples copied, while the input stays 160000
    // long.
    EXPECT_EQ(extractor(config).audioSampleCount(), 80000);

    const PLDATransform plda(models->pldaRhoModel, models->pldaPsi);
    // With only enumerated shapes declared, the weights input still resolves to {1, 589}.
    const OfflineEmbeddingExtractor enumerated(models->fbankModel, embeddingVariant(Weights::enumerated, "EnumeratedEmbedding"), plda, {});
    EXPECT_EQ(enumerated.weightInputShape(), (std::vector<int64_t>{1, 589}));
    const OfflineEmbeddingExtractor flexible(models->fbankModel, embeddingVariant(Weights::flexible, "FlexibleEmbedding"), plda, {});
    EXPECT_EQ(flexible.weightFrameCount(), 589);

    try {
        // A bundle with no weights input is refused as modelNotLoaded at construction.
        OfflineEmbeddingExtractor(models->fbankModel, embeddingVariant(Weights::missing, "NoWeightsEmbedding"), plda, {});
        ADD_FAILURE() << "built without a weights input";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
        EXPECT_EQ(error.message(), "Embedding model missing `weights` multiarray input");
    }
    try {
        // The embedding model has no audio input, so passing it as the FBANK model is refused.
        OfflineEmbeddingExtractor(models->embeddingModel, models->embeddingModel, plda, {});
        ADD_FAILURE() << "built with an FBANK model without audio";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
}

TEST_F(OfflineEmbeddingExtractorTest, InputsAreZeroPaddedAndRunnersAnswerInOrder) {
    const auto x = extractor();
    const std::vector<float> samples(200000, 0.25f);
    // Samples are copied up to the count given, capped at the input's 160000, and the rest is
    // zeroed. A count of 3 fills indices 0–2, and a count of 200000 fills the whole input without
    // reading past it.
    const auto empty = x.prepareFbankInput(samples.data(), 0);
    const auto full = x.prepareFbankInput(samples.data(), 200000);
    const auto part = x.prepareFbankInput(samples.data(), 3);
    const auto values = part->toFloatVector();
    EXPECT_EQ(values[2], 0.25f);
    EXPECT_EQ(values[3], 0.0f);
    EXPECT_EQ(full->toFloatVector().back(), 0.25f);
    EXPECT_EQ(empty->toFloatVector(), std::vector<float>(160000, 0.0f));
    // The batch runner returns one result per input and nothing for an empty batch.
    EXPECT_TRUE(x.runFbankBatch({}).empty());
    EXPECT_EQ(x.runFbankBatch({empty, full, part}).size(), 3u);
}

TEST_F(OfflineEmbeddingExtractorTest, EachVoiceGetsItsOwnStableEmbedding) {
    // Voice 0 for 6 s, then voice 1 for 6 s: windows at 0 and 2 s.
    const auto audio = DiarizerTestBundles::audio({{0, 6.0}, {1, 6.0}});
    // Window c starts at 2c s. Voice 0 is marked before 5.9 s and voice 1 from 6.1 s to 12 s,
    // leaving a 0.2 s unmarked gap around the change. Each of the two windows therefore has both
    // speakers, giving four embeddings.
    const auto segmentation = windows(2, [](int64_t c, int64_t f) {
        const double t = 2.0 * static_cast<double>(c) + static_cast<double>(f) * DiarizerTestBundles::frameSeconds;
        if (t < 5.9) return std::vector<int>{0};
        if (t > 6.1 && t < 12) return std::vector<int>{1};
        return std::vector<int>{};
    });
    const auto embeddings = extractor().extractEmbeddings(audio, segmentation);
    ASSERT_EQ(embeddings.size(), 4u);
    const auto v0 = DiarizerTestBundles::voiceDirection(0), v1 = DiarizerTestBundles::voiceDirection(1);
    for (const auto& e : embeddings) {
        SCOPED_TRACE(e.chunkIndex * 10 + e.speakerIndex);
        ASSERT_EQ(e.embedding256.size(), 256u);
        ASSERT_EQ(e.rho128.size(), 128u);
        EXPECT_GT(cosine(e.embedding256, e.speakerIndex == 0 ? v0 : v1), 0.999);
        // The start is the window offset plus startFrame frames. The end counts through the end of
        // endFrame, hence the added frame.
        EXPECT_DOUBLE_EQ(e.startTime, 2.0 * static_cast<double>(e.chunkIndex) + e.startFrame * segmentation.frameDuration);
        EXPECT_DOUBLE_EQ(e.endTime, 2.0 * static_cast<double>(e.chunkIndex) + (e.endFrame + 1) * segmentation.frameDuration);
    }
    // Embeddings come ordered by window, then by local speaker within a window.
    EXPECT_EQ(embeddings[0].chunkIndex, 0);
    EXPECT_EQ(embeddings[1].speakerIndex, 1);
    EXPECT_EQ(embeddings[0].startFrame, 0);
}

TEST_F(OfflineEmbeddingExtractorTest, MasksNeedAFifthOfTheWindowWithoutOverlap) {
    // 589 frames / 5 = 117.8, so 117 mask frames fall short of a fifth and 118 reach it.
    const auto audio = DiarizerTestBundles::audio({{0, 10.0}});
    const struct {
        const char* name;
        std::function<std::vector<int>(int64_t, int64_t)> on;
        size_t embeddings;
    } cases[] = {
        {"117 clean frames are too few", [](int64_t, int64_t f) { return f < 117 ? std::vector<int>{0} : std::vector<int>{}; }, 0},
        {"118 clean frames suffice", [](int64_t, int64_t f) { return f < 118 ? std::vector<int>{0} : std::vector<int>{}; }, 1},
        {"speech only under overlap gives nothing", [](int64_t, int64_t f) { return f < 300 ? std::vector<int>{0, 1} : std::vector<int>{}; }, 0},
        {"no weights", [](int64_t, int64_t) { return std::vector<int>{}; }, 0},
    };
    // Overlap-only speech and an all-zero mask produce no embedding at all.
    for (const auto& c : cases) EXPECT_EQ(extractor().extractEmbeddings(audio, windows(1, c.on)).size(), c.embeddings) << c.name;

    // Voice 0 alone on frames 0–199, with voice 1 on 200–399: 200 clean frames (3.4 s) make a
    // mask of their own while the minimum duration allows it; above that minimum the raw mask,
    // overlap included, is embedded instead.
    const auto overlapping = windows(1, [](int64_t, int64_t f) {
        // Frames 0–199 are clean for speaker 0, frames 200–399 are shared with speaker 1, and the
        // remaining frames are silent.
        return f < 200 ? std::vector<int>{0} : f < 400 ? std::vector<int>{0, 1} : std::vector<int>{};
    });
    // 200 frames × 10/589 s ≈ 3.40 s. The 3.0 s minimum accepts the clean mask, which ends at
    // frame 199 and has frame 300 at 0. The 3.5 s minimum rejects it, so the raw mask through
    // frame 399 is used, with frame 300 at 1.
    for (const auto& [minimum, endFrame] : {std::pair{3.0, int64_t{199}}, {3.5, int64_t{399}}}) {
        OfflineDiarizerConfig config;
        config.embedding.minSegmentDurationSeconds = minimum;
        const auto embeddings = extractor(config).extractEmbeddings(audio, overlapping);
        ASSERT_EQ(embeddings.size(), 1u) << "local speaker 1 speaks only under overlap";
        EXPECT_EQ(embeddings[0].endFrame, endFrame) << minimum;
        EXPECT_EQ(embeddings[0].frameWeights[300], endFrame == 399 ? 1.0f : 0.0f);
    }
}

TEST_F(OfflineEmbeddingExtractorTest, WeightsShorterThanTheirShapeAreRefused) {
    auto segmentation = windows(2, [](int64_t, int64_t f) { return f < 300 ? std::vector<int>{0} : std::vector<int>{}; });
    // 589 × 3 = 1767, so one value is missing; the message reports 1766.
    segmentation.speakerWeights[1].values.resize(589 * 3 - 1);
    try {
        extractor().extractEmbeddings(DiarizerTestBundles::audio({{0, 12.0}}), segmentation);
        ADD_FAILURE() << "accepted";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::processingFailed);
        EXPECT_EQ(error.message(), "Speaker weights of window 1 hold 1766 values for 589 × 3");
    }
}

TEST_F(OfflineEmbeddingExtractorTest, MissingOffsetsPlaceWindowsOneStepApart) {
    // Silence for 2 s, then voice 1: window 1 starts at the 2 s step and hears only voice 1.
    const auto audio = DiarizerTestBundles::audio({{-1, 2.0}, {1, 10.0}});
    auto segmentation = windows(2, [](int64_t, int64_t f) { return f < 300 ? std::vector<int>{0} : std::vector<int>{}; });
    // With too few offsets, window 1 is placed at 1 × the 2 s step.
    segmentation.chunkOffsets = {0.0};  // window 1 has no offset
    const auto embeddings = extractor().extractEmbeddings(audio, segmentation);
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_DOUBLE_EQ(embeddings[1].startTime, 2.0);
    EXPECT_GT(cosine(embeddings[1].embedding256, DiarizerTestBundles::voiceDirection(1)), 0.999);

    // A NaN offset falls back to the same step-based placement.
    segmentation.chunkOffsets = {0.0, std::nan("")};
    const auto again = extractor().extractEmbeddings(audio, segmentation);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_DOUBLE_EQ(again[1].startTime, 2.0);
}

TEST_F(OfflineEmbeddingExtractorTest, MaskSimilarityReusesAnEmbeddingWithinABatch) {
    const auto audio = DiarizerTestBundles::audio({{0, 14.0}});
    // The masks cover 400, 410 and 420 frames, so neighbouring windows have nearly the same mask.
    const auto segmentation = windows(3, [](int64_t c, int64_t f) { return f < 400 + 10 * c ? std::vector<int>{0} : std::vector<int>{}; });
    OfflineDiarizerConfig config;
    // With a 0.9 mask-similarity threshold, window 1's 410-frame mask is close enough to window
    // 0's that its embedding is not recomputed.
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f);
    const auto embeddings = extractor(config).extractEmbeddings(audio, segmentation);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[1].embedding256, embeddings[0].embedding256) << "the first window's embedding is reused";
    EXPECT_EQ(embeddings[2].endFrame, 419) << "with the window's own mask and frames";
    // Without the skip strategy, window 1's embedding is computed on its own and differs.
    EXPECT_NE(extractor().extractEmbeddings(audio, segmentation)[1].embedding256, embeddings[0].embedding256);
}

TEST(WeightInterpolationTest, HalfSampleCentresHoldTheEnds) {
    // Equal lengths give a copy of the input.
    const WeightInterpolation::InterpolationCoefficients same(4, 4);
    EXPECT_EQ(same.interpolate(std::vector<float>{1, 2, 3, 4}), (std::vector<float>{1, 2, 3, 4}));
    const WeightInterpolation::InterpolationCoefficients half(4, 2);
    // Output centres sit at (i + 0.5) × 4/2 − 0.5, that is 0.5 and 2.5, so linear reads give 0.5
    // and 2.5.
    EXPECT_EQ(half.interpolate(std::vector<float>{0, 1, 2, 3}), (std::vector<float>{0.5f, 2.5f}));
    const WeightInterpolation::InterpolationCoefficients twice(2, 4);
    // Centres at −0.25, 0.25, 0.75 and 1.25 are clamped at both ends, giving 0, 1, 3, 4.
    EXPECT_EQ(twice.interpolate(std::vector<float>{0, 4}), (std::vector<float>{0, 1, 3, 4}));
    EXPECT_TRUE(twice.interpolate(std::vector<float>{}).empty());
    // Input whose length differs from the source length is refused, and so is a source length of
    // zero; an empty input returns empty.
    EXPECT_THROW(twice.interpolate(std::vector<float>{1}), std::invalid_argument);
    EXPECT_THROW(WeightInterpolation::InterpolationCoefficients(0, 3), std::invalid_argument);
}
