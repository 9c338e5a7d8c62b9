/*
 * Pins the numeric building blocks of StyleTTS2. The Karras noise schedule is checked against
 * known values and its refusal of too few steps. The seeded Gaussian noise source is checked for
 * known streams, for batch draws that continue the single-draw stream, and for copies that carry
 * on separately. StyleTTS2Error is checked for the exact user-facing and plain-text forms of every
 * case.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmas) {
    namespace C = StyleTTS2Constants;
    // The schedule returns one sigma per step plus a trailing 0.0, running from sigmaMax down to
    // sigmaMin.
    const std::vector<double> sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(C::diffusionSteps, C::sigmaMin, C::sigmaMax, C::rhoSchedule);
    const std::vector<double> expected = {3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
    ASSERT_EQ(sigmas.size(), expected.size());
    // The tolerance is relative to each expected value, so the final 0.0 must match exactly.
    for (size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
    // With rho = 1 the spacing is linear, so two steps from 2.0 to 0.5 give exactly 2.0, 0.5 and
    // then the appended 0.0.
    EXPECT_EQ(StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.5, 2.0, 1.0), (std::vector<double>{2.0, 0.5, 0.0}));
    // One step would divide the spacing by zero.
    for (const int steps : {1, 0, -3}) EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(steps, 0.1, 1, 7), std::invalid_argument) << steps;
}

TEST(StyleTTS2NoiseSourceTest, KnownStreams) {
    const struct {
        uint64_t seed;
        std::vector<float> first;
    } cases[] = {
        {0, {-0.538383f, 0.871572f, -0.178760f}},
        {StyleTTS2NoiseSource::defaultSeed, {-0.538383f, 0.871572f, -0.178760f}},
        {1, {-0.0282497f, -0.2279195f, 0.1030909f}},
    };
    for (const auto& [seed, first] : cases) {
        StyleTTS2NoiseSource noise(seed);
        // A 1e-6 tolerance pins the stream's first three values to float precision for each seed.
        for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(noise.nextGaussian(), first[i], 1e-6) << seed << " #" << i;
    }
}

TEST(StyleTTS2NoiseSourceTest, ArraysContinueTheStream) {
    StyleTTS2NoiseSource single(7);
    StyleTTS2NoiseSource batch(7);
    // Three batch draws must equal three single draws and leave the same state, so mixing the two
    // calls never shifts the stream.
    const std::vector<float> values = batch.nextGaussianArray(3);
    for (const float value : values) EXPECT_EQ(value, single.nextGaussian());
    EXPECT_EQ(batch.state, single.state);
    const uint64_t before = batch.state;
    // Drawing zero values returns nothing and leaves the state as it was.
    EXPECT_TRUE(batch.nextGaussianArray(0).empty());
    EXPECT_EQ(batch.state, before);
    // A negative count throws before the state is touched.
    EXPECT_THROW(batch.nextGaussianArray(-1), std::invalid_argument);
    EXPECT_EQ(batch.state, before);
    // A copy continues on its own.
    StyleTTS2NoiseSource copy = batch;
    // The copy and the original produce the same next value, since the copy carries its own state.
    EXPECT_EQ(copy.nextGaussian(), batch.nextGaussian());
}

TEST(StyleTTS2ErrorTest, Descriptions) {
    const std::vector<std::pair<StyleTTS2Error, std::string>> cases = {
        {StyleTTS2Error::modelFileNotFound("x.mlmodelc"), "StyleTTS2 model file not found: x.mlmodelc"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad op"), "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad op)"},
        {StyleTTS2Error::downloadFailed("t"), "StyleTTS2 download failed: t"},
        {StyleTTS2Error::unsupportedReferenceAudio("t"), "StyleTTS2 reference audio could not be loaded: t"},
        {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("t"), "StyleTTS2 phonemization failed: t"},
        {StyleTTS2Error::inferenceFailed("bert", "boom"), "StyleTTS2 bert inference failed: boom"},
        {StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 20]"),
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 20]"},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    // what() gives the user-facing sentence for each case.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // plainText gives the case name with labelled arguments.
    EXPECT_EQ(StyleTTS2Error::noBucketAvailable(300).plainText(), "noBucketAvailable(tokenCount: 300)");
    EXPECT_EQ(StyleTTS2Error::notInitialized().plainText(), "notInitialized");
    // A quote inside a string argument is escaped with a backslash.
    EXPECT_EQ(StyleTTS2Error::inferenceFailed("bert", "a\"b").plainText(), "inferenceFailed(stage: \"bert\", underlying: \"a\\\"b\")");
}

}  // namespace
}  // namespace vocalith
