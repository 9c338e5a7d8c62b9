#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace vocalith;

constexpr int64_t n = 4;
constexpr int64_t d = 512;

// Chunk embeddings of `frames` frames whose first value is the frame number plus `base`.
std::vector<float> embeddings(int64_t frames, float base) {
    std::vector<float> values(static_cast<size_t>(frames * d), 0.0f);
    for (int64_t f = 0; f < frames; ++f) values[static_cast<size_t>(f * d)] = base + static_cast<float>(f);
    return values;
}

// Predictions of `frames` frames where `speaker` (or nobody, for −1) speaks.
std::vector<float> predictions(int64_t frames, int speaker) {
    std::vector<float> values(static_cast<size_t>(frames * n), 0.01f);
    if (speaker >= 0) {
        for (int64_t f = 0; f < frames; ++f) values[static_cast<size_t>(f * n + speaker)] = 0.95f;
    }
    return values;
}

// A stream of chunks of 13 frames (6 confirmed, 7 right context) through the updater, with
// model outputs that give every cache and FIFO frame the predictions it had when it was new.
struct Stream {
    SortformerStateUpdater updater{SortformerConfig::defaultConfig()};
    SortformerStreamingState state{updater.config()};
    std::vector<float> history;  // confirmed predictions of every frame, in order

    StreamingUpdateResult step(int speaker, float base) {
        const auto cached = static_cast<ptrdiff_t>(state.spkcacheLength * n);
        std::vector<float> preds = state.spkcachePreds ? *state.spkcachePreds
                                                       : std::vector<float>(history.begin(), history.begin() + cached);
        if (state.fifoPreds) preds.insert(preds.end(), state.fifoPreds->begin(), state.fifoPreds->end());
        const auto chunk = predictions(13, speaker);
        preds.insert(preds.end(), chunk.begin(), chunk.end());
        history.insert(history.end(), chunk.begin(), chunk.begin() + 6 * n);
        return updater.streamingUpdate(state, embeddings(13, base), preds, 0, 7);
    }
};

TEST(SortformerStateUpdaterTest, FirstChunkSplitsConfirmedAndTentativeFrames) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    SortformerStreamingState state(updater.config());
    std::vector<float> preds(13 * n);
    for (size_t i = 0; i < preds.size(); ++i) preds[i] = static_cast<float>(i);
    const auto result = updater.streamingUpdate(state, embeddings(13, 0), preds, 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(result.confirmed.front(), 0.0f);
    EXPECT_EQ(result.tentative.front(), 24.0f);
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo.size(), static_cast<size_t>(6 * d));
}

TEST(SortformerStateUpdaterTest, ShortagesAreRefusedBeforeTheStateChanges) {
    Stream stream;
    stream.step(0, 0);
    const auto& updater = stream.updater;
    auto& state = stream.state;
    const auto fifoPreds = state.fifoPreds;
    const struct {
        int64_t frames;
        size_t preds;
        const char* message;
    } cases[] = {
        {13, (6 + 13) * n - 1, "Insufficient preds length: Not enough predictions for tentative predictions in "
                               "streaming update: 76 > 75"},
        {13, (6 + 6) * n - 1, "Insufficient preds length: Not enough predictions for chunk in streaming update: 48 > 47"},
        {13, 6 * n - 1, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 24 > 23"},
        // Fewer valid frames than the contexts: no negative count of confirmed frames.
        {5, (6 + 13) * n, "Insufficient chunk length: Not enough chunk embeddings in streaming update: 4096 > 2560"},
    };
    for (const auto& c : cases) {
        try {
            updater.streamingUpdate(state, embeddings(c.frames, 0), std::vector<float>(c.preds, 0.5f), 1, 7);
            ADD_FAILURE() << c.message;
        } catch (const SortformerError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(state.fifoLength, 6);
        EXPECT_EQ(state.fifoPreds, fifoPreds);
    }
}

TEST(SortformerStateUpdaterTest, FifoOverflowMovesFramesAndKeepsTheSilenceProfile) {
    Stream stream;
    for (int chunk = 0; chunk < 7; ++chunk) stream.step(chunk < 3 ? -1 : 1, 100.0f * chunk);
    const auto& state = stream.state;
    EXPECT_EQ(state.fifoLength, 42 - 31);
    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_FALSE(state.spkcachePreds.has_value()) << "no predictions kept before the cache first overflows";
    // The first 18 moved frames were silent: their first values 0…5, 100…105 and 200…205.
    EXPECT_EQ(state.silenceFrameCount, 18);
    EXPECT_NEAR(state.meanSilenceEmbedding[0], 102.5f, 1e-3);
    EXPECT_EQ(state.meanSilenceEmbedding[1], 0.0f);
}

TEST(SortformerStateUpdaterTest, CompressionKeepsEachSpeakersBestFramesAndSilenceSlots) {
    Stream stream;
    const auto& state = stream.state;
    // Speakers 0 and 1 take turns of five chunks, with silent chunks between.
    for (int chunk = 0; chunk < 60; ++chunk) {
        const int phase = chunk % 12;
        stream.step(phase < 5 ? 0 : phase < 6 ? -1 : phase < 11 ? 1 : -1, 1000.0f * chunk);
    }
    ASSERT_TRUE(state.spkcachePreds.has_value());
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache.size(), static_cast<size_t>(188 * d));
    EXPECT_EQ(state.spkcachePreds->size(), static_cast<size_t>(188 * n));
    int64_t silent = 0;
    std::vector<int64_t> perSpeaker(n, 0);
    for (int64_t row = 0; row < 188; ++row) {
        const auto preds = std::span(*state.spkcachePreds).subspan(static_cast<size_t>(row * n), n);
        const auto best = std::max_element(preds.begin(), preds.end());
        if (*best == 0.0f) {
            ++silent;
            EXPECT_EQ(state.spkcache[static_cast<size_t>(row * d)], state.meanSilenceEmbedding[0]);
        } else {
            ++perSpeaker[static_cast<size_t>(best - preds.begin())];
        }
    }
    EXPECT_GE(silent, 12) << "three silence slots per speaker";
    EXPECT_GT(perSpeaker[0], 20);
    EXPECT_GT(perSpeaker[1], 20);
    EXPECT_EQ(perSpeaker[2] + perSpeaker[3], 0);
    // Grouped by speaker: speaker 0's frames come first, in time order.
    std::vector<float> firstValues;
    for (int64_t row = 0; row < perSpeaker[0]; ++row) firstValues.push_back(state.spkcache[static_cast<size_t>(row * d)]);
    EXPECT_TRUE(std::is_sorted(firstValues.begin(), firstValues.end()));

    // Graded probabilities over a cache of 12 frames (one silence frame per speaker, so two per
    // speaker; the top 1 boosted strongly, the top 3 weakly; one positive score suffices):
    // 13 frames, one speaker each, the others at 0.01. A frame's score is ln p + 0.663.
    const SortformerConfig small(std::nullopt, 6, 1, 7, 40, 12, 31, 0.2f, 1, 0.25f, 0.0f, 0.75f, 1.5f, 0.5f);
    const SortformerStateUpdater compressor(small);
    const struct {
        int speaker;
        float p;
    } frames[] = {
        {0, 0.95f}, {0, 0.94f}, {0, 0.93f}, {0, 0.92f}, {0, 0.91f}, {0, 0.90f},
        {0, 0.51f},   // above 0.5, yet its score is below 0 while speaker 0 has positive ones
        {1, 0.60f}, {1, 0.58f},
        {2, 0.51f}, {2, 0.505f},  // scores below 0, kept: speaker 2 has no positive one
        {3, 0.60f}, {3, 0.51f},   // speaker 3's low frame is dropped: its boost would lift it
    };
    SortformerStreamingState graded(small);
    graded.spkcacheLength = 13;
    graded.spkcache.assign(13 * d, 0.0f);
    graded.spkcachePreds = std::vector<float>(13 * n, 0.01f);
    for (int64_t f = 0; f < 13; ++f) {
        graded.spkcache[static_cast<size_t>(f * d)] = 100.0f + static_cast<float>(f);
        (*graded.spkcachePreds)[static_cast<size_t>(f * n + frames[f].speaker)] = frames[f].p;
    }
    graded.meanSilenceEmbedding[0] = -1.0f;
    compressor.compressSpkcache(graded);
    ASSERT_EQ(graded.spkcacheLength, 12);
    std::vector<float> kept;
    for (int64_t row = 0; row < 12; ++row) kept.push_back(graded.spkcache[static_cast<size_t>(row * d)]);
    // Boosted, speaker 2's two frames and speaker 0's third outrank speaker 0's plain 0.92 to
    // 0.90; grouped by speaker, each group ends with its silence slot (−1).
    EXPECT_EQ(kept, (std::vector<float>{100, 101, 102, -1, 107, 108, -1, 109, 110, -1, 111, -1}));
}

TEST(SortformerStateUpdaterTest, TopKFillsTheSurplusWithDisabledEntries) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    const float off = -std::numeric_limits<float>::infinity();
    // Two frames plus three padding frames of four speakers; speaker 1 scores in frame 1 only.
    std::vector<float> scores(5 * n, off);
    scores[1 * n + 1] = 2.0f;
    for (size_t i = 2 * n; i < scores.size(); ++i) scores[i] = std::numeric_limits<float>::infinity();
    const auto picked = updater.getTopKIndices(scores, 5, 30);
    ASSERT_EQ(picked.indices.size(), 30u);
    EXPECT_EQ(std::count(picked.isDisabled.begin(), picked.isDisabled.end(), false), 1);
    const auto kept = std::find(picked.isDisabled.begin(), picked.isDisabled.end(), false) - picked.isDisabled.begin();
    EXPECT_EQ(picked.indices[static_cast<size_t>(kept)], 1);
    for (size_t j = 0; j < picked.indices.size(); ++j) {
        if (picked.isDisabled[j]) {
            EXPECT_EQ(picked.indices[j], 0);
        }
    }
    EXPECT_TRUE(updater.getTopKIndices(scores, 5, 0).indices.empty());
}

TEST(SortformerFeatureLoaderTest, ChunksOnlyWithTheirWholeRightContext) {
    const auto config = SortformerConfig::defaultConfig();
    // 159,728 samples make 1000 mel frames: (1000 − 56) / 48 = 19 chunks.
    SortformerFeatureLoader loader(config, std::vector<float>(159728, 0.01f));
    EXPECT_EQ(loader.featLength, 1000);
    EXPECT_EQ(loader.numChunks, 19);
    int chunks = 0;
    while (const auto chunk = loader.next()) {
        EXPECT_EQ(chunk->leftOffset, chunks == 0 ? 0 : 8);
        EXPECT_EQ(chunk->chunkLength, chunks == 0 ? 104 : 112);
        EXPECT_EQ(chunk->chunkFeatures.size(), static_cast<size_t>(chunk->chunkLength * 128));
        ++chunks;
    }
    EXPECT_EQ(chunks, 19);
    SortformerFeatureLoader tiny(config, std::vector<float>(8000, 0.01f));
    EXPECT_EQ(tiny.numChunks, 0);
    EXPECT_FALSE(tiny.next().has_value());

    // Digital silence is the log floor in every band: ln(2^-24).
    SortformerFeatureLoader silent(config, std::vector<float>(20000, 0.0f));
    const auto chunk = silent.next();
    ASSERT_TRUE(chunk.has_value());
    for (const float value : chunk->chunkFeatures) ASSERT_NEAR(value, -16.6355323f, 1e-5f);
}

TEST(SortformerErrorTest, Descriptions) {
    EXPECT_STREQ(SortformerError::insufficientChunkLength("x").what(), "Insufficient chunk length: x");
    EXPECT_STREQ(SortformerError::modelLoadFailed("y").what(), "Failed to load Sortformer model: y");
    EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
    EXPECT_EQ(SortformerError::inferenceFailed("z").plainText(), "inferenceFailed(\"z\")");
    EXPECT_EQ(StreamingUpdateResult({std::vector<float>(24), {}, 4}).confirmedFrameCount(), 6);
}

}  // namespace
