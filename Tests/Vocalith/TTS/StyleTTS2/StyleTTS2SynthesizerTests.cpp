/*
 * Runs the whole StyleTTS2 synthesis chain over the fixture's test stages and compares its samples
 * with the fixture's expected samples. storeWith rewrites the cached default stages, optionally
 * with one injected fault, and loads a CPU-only store. run then synthesizes the given token ids
 * against a fixed 80 × 5 reference mel. The tests cover token counts on both sides of each bucket,
 * how the style weights and the seed act, the error each faulty stage gives, and inputs refused
 * before any model runs.
 */
#include "StyleTTS2HubFixture.hpp"

#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <limits>

namespace vocalith {
namespace {

using Bundles = testsupport::StyleTTS2TestBundles;
using Fault = Bundles::Fault;

// The chain over the test stages in a local models folder (buckets served by the hub), with a
// reference mel of 5 frames.
class StyleTTS2SynthesizerTest : public testing::StyleTTS2HubFixture {
protected:
    // The folder is removed first, so stages with a fault from an earlier call cannot survive.
    std::shared_ptr<StyleTTS2ModelStore> storeWith(Fault fault) {
        const auto folder = data / "models" / "styletts2";
        std::filesystem::remove_all(folder);
        Bundles::writeDefaultStages(folder, fault);
        auto store = std::make_shared<StyleTTS2ModelStore>(data / "models", coreml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return store;
    }

    std::vector<float> run(const std::shared_ptr<StyleTTS2ModelStore>& store, const std::vector<int32_t>& ids, float alpha = 0.3f,
                           float beta = 0.7f, uint64_t seed = 5) {
        // 5 is the frame count of the reference mel, which holds 80 bands × 5 frames.
        return StyleTTS2Synthesizer(store).synthesize(ids, mel, 5, alpha, beta, seed);
    }

    std::vector<float> expected(const std::vector<int32_t>& ids, float alpha = 0.3f, float beta = 0.7f, uint64_t seed = 5) const {
        return expectedSamples(mel, ids, alpha, beta, seed);
    }


    // Token ids stay below 177 because of the modulo, and the factor 37 spreads them across the
    // range.
    static std::vector<int32_t> ids(size_t n) {
        std::vector<int32_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>((i * 37 + 11) % 177);
        return out;
    }

    // The values repeat over i % 13, spanning −0.4 to 0.2 in steps of 0.05.
    std::vector<float> mel = [] {
        std::vector<float> values(80 * 5);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 13) * 0.05f - 0.4f;
        return values;
    }();
};

TEST_F(StyleTTS2SynthesizerTest, TokenCountsAroundTheBuckets) {
    publish();
    const auto store = storeWith(Fault::none);
    // 1 and 57 fit the default stages, 58 and 64 need bucket 64, 65 needs bucket 128, and 256
    // needs the largest bucket.
    for (const size_t n : {size_t{1}, size_t{57}, size_t{58}, size_t{64}, size_t{65}, size_t{256}}) {
        SCOPED_TRACE(n);
        expectNear(run(store, ids(n)), expected(ids(n)));
    }
    for (const int bucket : {64, 128, 256}) {
        // By the end all three bucket sizes have been fetched into the cache.
        EXPECT_TRUE(std::filesystem::exists(data / "models" / "styletts2" / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"))) << bucket;
    }
    hub.clearRequests();
    try {
        // 257 tokens exceed the largest bucket. The refusal comes without a hub request.
        run(store, ids(257));
        ADD_FAILURE() << "no failure";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::noBucketAvailable);
        EXPECT_STREQ(error.what(), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(StyleTTS2SynthesizerTest, StyleWeightsAndSeeds) {
    const auto store = storeWith(Fault::none);
    const std::vector<int32_t> tokens = {0, 50, 83, 54, 57, 16, 17};
    // The pairs cover each weight at its extremes, with the other at both 0 and 1, plus the
    // default mix.
    for (const auto& [alpha, beta] : std::vector<std::pair<float, float>>{{0, 0}, {1, 1}, {1, 0}, {0, 1}, {0.3f, 0.7f}}) {
        SCOPED_TRACE(std::to_string(alpha) + "/" + std::to_string(beta));
        expectNear(run(store, tokens, alpha, beta), expected(tokens, alpha, beta));
    }
    // The same seed gives bit-identical audio, and a different seed gives different audio.
    EXPECT_EQ(run(store, tokens, 0.3f, 0.7f, 11), run(store, tokens, 0.3f, 0.7f, 11));
    // Seed 0 and this constant produce identical audio.
    EXPECT_EQ(run(store, tokens, 0.3f, 0.7f, 0), run(store, tokens, 0.3f, 0.7f, 0xdeadbeefcafebabeULL));
    EXPECT_NE(run(store, tokens, 0.3f, 0.7f, 11), run(store, tokens, 0.3f, 0.7f, 12));
    // The reference style alone does not depend on the noise.
    EXPECT_EQ(run(store, tokens, 0, 0, 11), run(store, tokens, 0, 0, 12));
}

TEST_F(StyleTTS2SynthesizerTest, StageFailuresAndRefusals) {
    const struct {
        Fault fault;
        StyleTTS2Error::Case errorCase;
        // Only the start of the message is compared, because some tails carry text from the model
        // runtime or from the actual shape.
        std::string description;  // its start
    } cases[] = {
        {Fault::textEncoderInputRenamed, StyleTTS2Error::Case::inferenceFailed, "StyleTTS2 text_encoder inference failed: "},
        {Fault::bertThreeOutputs, StyleTTS2Error::Case::inferenceFailed, "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
        {Fault::bertDEnRank2, StyleTTS2Error::Case::invalidTensorShape, "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [2, 57]"},
        {Fault::refEncoder255, StyleTTS2Error::Case::invalidTensorShape, "StyleTTS2 ref_encoder tensor shape mismatch: expected [256], got [255]"},
        {Fault::sampler255, StyleTTS2Error::Case::invalidTensorShape,
         "StyleTTS2 fused_diffusion_sampler tensor shape mismatch: expected [256], got [255]"},
        {Fault::durationLogitsRank2, StyleTTS2Error::Case::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [3, 4]"},
        {Fault::durationLogitsNotFinite, StyleTTS2Error::Case::inferenceFailed, "StyleTTS2 duration_logits inference failed: logit 0 of token 0 is not a finite number"},
        {Fault::decoderPre511Channels, StyleTTS2Error::Case::invalidTensorShape, "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, "},
    };
    for (const auto& [fault, errorCase, description] : cases) {
        SCOPED_TRACE(description);
        const auto store = storeWith(fault);
        try {
            // Three tokens keep the default stages in use, so each fault is reached without a
            // bucket download.
            run(store, {20, 21, 22});
            ADD_FAILURE() << "no failure";
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), errorCase);
            EXPECT_EQ(std::string(error.what()).rfind(description, 0), 0u) << error.what();
        }
    }
}

// A reference mel of values no recording gives drives the style, and every sample, out of range:
// the chain fails at its last stage instead of returning samples that are not finite.
TEST_F(StyleTTS2SynthesizerTest, AudioThatIsNotFiniteFailsTheLastStage) {
    const auto store = storeWith(Fault::none);
    const float huge = std::numeric_limits<float>::max();
    for (const float value : {huge, -huge, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(value);
        // Every value of the reference mel is the same extreme value, max, −max, infinity or NaN.
        const std::vector<float> enormous(mel.size(), value);
        try {
            const std::vector<float> audio = StyleTTS2Synthesizer(store).synthesize(std::vector<int32_t>{20, 21, 22}, enormous, 5, 0.3f, 0.7f, 5);
            ADD_FAILURE() << "no failure; sample 0 is " << audio.front();
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::inferenceFailed);
            // The check runs on the decoder_upsample output and names the first sample that is not
            // finite.
            EXPECT_EQ(std::string(error.what()).rfind("StyleTTS2 decoder_upsample inference failed: audio sample 0 of ", 0), 0u) << error.what();
        }
    }
}

TEST_F(StyleTTS2SynthesizerTest, InputsRefusedBeforeAnyModelRuns) {
    const auto store = storeWith(Fault::none);
    const StyleTTS2Synthesizer chain(store);
    const auto refused = [&](std::span<const int32_t> tokens, std::span<const float> referenceMel, int64_t frames) {
        try {
            chain.synthesize(tokens, referenceMel, frames, 0.3f, 0.7f, 1);
        } catch (const StyleTTS2Error& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no failure";
        return StyleTTS2Error::Case::notInitialized;
    };
    const std::vector<int32_t> tokens = {20, 21};
    // Refused inputs: empty token ids, a frame count of 4 against 400 values, and an empty mel
    // with 0 frames.
    EXPECT_EQ(refused({}, mel, 5), StyleTTS2Error::Case::invalidTensorShape);
    EXPECT_EQ(refused(tokens, mel, 4), StyleTTS2Error::Case::invalidTensorShape);
    EXPECT_EQ(refused(tokens, {}, 0), StyleTTS2Error::Case::invalidTensorShape);
    // No stage ran: a refused long input never asked for the bucket its first stages need.
    EXPECT_EQ(refused(ids(100), mel, 4), StyleTTS2Error::Case::invalidTensorShape);
    EXPECT_TRUE(fileRequests().empty());
    // A store that was unloaded answers notInitialized at the first stage.
    store->unload();
    // After unload the inputs are valid and the first stage answers notInitialized.
    EXPECT_EQ(refused(tokens, mel, 5), StyleTTS2Error::Case::notInitialized);
}

}  // namespace
}  // namespace vocalith
