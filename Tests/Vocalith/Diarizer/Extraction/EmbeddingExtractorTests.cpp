#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"

#include "Vocalith/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vocalith;
using testsupport::DiarizerTestBundles;

namespace {

float norm(const std::vector<float>& v) {
    float sum = 0;
    for (const float x : v) sum += x * x;
    return std::sqrt(sum);
}

// A mask of `ones` ones from frame `from`, zeros elsewhere.
std::vector<float> mask(int from, int ones) {
    std::vector<float> m(DiarizerTestBundles::frames, 0.0f);
    for (int f = from; f < from + ones; ++f) m[static_cast<size_t>(f)] = 1.0f;
    return m;
}

class EmbeddingExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        DiarizerTestBundles::writeEmbedding(folder / "emb.mlmodelc");
        extractor = std::make_unique<EmbeddingExtractor>(coreml::MLModel::load(folder / "emb.mlmodelc"));
    }

    testsupport::ScratchFolder folder;
    std::unique_ptr<EmbeddingExtractor> extractor;
};

}  // namespace

TEST_F(EmbeddingExtractorTest, OneVectorPerMaskAndZerosBelowTheThreshold) {
    EXPECT_TRUE(extractor->getEmbeddings(std::vector<float>(1000, 0.1f), {}, 10.0f).empty());

    // Voice 0 for 5 s, then voice 1: each mask picks its own voice's frames.
    const auto audio = DiarizerTestBundles::audio({{0, 5.0}, {1, 5.0}});
    const auto embeddings = extractor->getEmbeddings(audio, {mask(0, 100), mask(400, 9), mask(400, 10)}, 10.0f);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_LT(SpeakerUtilities::cosineDistance(embeddings[0], DiarizerTestBundles::voiceDirection(0)), 1e-5f);
    EXPECT_NEAR(norm(embeddings[0]), 100.0f, 0.01f);
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
    EXPECT_LT(SpeakerUtilities::cosineDistance(embeddings[2], DiarizerTestBundles::voiceDirection(1)), 1e-5f);
    EXPECT_NEAR(norm(embeddings[2]), 10.0f, 0.01f);
}

TEST_F(EmbeddingExtractorTest, ShortAudioAndItsMaskFramesAreRepeatedToFillTheWindow) {
    // 80,000 samples span 295 of the 589 mask frames; those are repeated from frame 295 on, so
    // 100 active frames count twice (less a little in the frame where the repeated tone's phase
    // jumps).
    const auto half = extractor->getEmbeddings(DiarizerTestBundles::audio({{2, 5.0}}), {mask(0, 100)}, 10.0f);
    EXPECT_NEAR(norm(half[0]), 200.0f, 0.5f);
    EXPECT_LT(SpeakerUtilities::cosineDistance(half[0], DiarizerTestBundles::voiceDirection(2)), 1e-5f);

    const auto whole = extractor->getEmbeddings(DiarizerTestBundles::audio({{2, 10.0}}), {mask(0, 100)}, 10.0f);
    EXPECT_NEAR(norm(whole[0]), 100.0f, 0.05f);

    // Silence gives a zero vector even through the model.
    const auto silent = extractor->getEmbeddings(std::vector<float>(16000, 0.0f), {mask(0, 100)}, 10.0f);
    EXPECT_EQ(silent[0], std::vector<float>(256, 0.0f));
}

TEST_F(EmbeddingExtractorTest, MasksOfAnotherLengthAreRefused) {
    const auto audio = DiarizerTestBundles::audio({{0, 1.0}});
    EXPECT_THROW(extractor->getEmbeddings(audio, {mask(0, 20), std::vector<float>(10, 1.0f)}, 1.0f), DiarizerError);
}
