/*
 * Runs the Supertonic3 manager end to end on the small test models and compares its audio with
 * what expectedChunk computes independently from the same draws. Each synthesis test reads a
 * repository written once per suite, with offline mode forced so no hub is reached. A repeatable
 * random source (cycle) gives the manager and the expectation identical draws. Further tests cover
 * the latent sampler's lengths, masks and Gaussian draws, the multi-array builders' count checks,
 * and refusals of bad arguments and bad model output. Tests that use a test hub cover isAvailable
 * during a running initialize, cleanup and reload, and fetching damaged cached assets again once.
 */
#include "Support/AssetDamage.hpp"
#include "Support/AllocationCounter.hpp"
#include "Support/Supertonic3TestBundles.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3MultiArray.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>

namespace vocalith {
namespace {

using coreml::MLComputeUnits;
using testsupport::Supertonic3TestBundles;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

// Repository name under which the hub tests serve the test repository.
constexpr const char* remote = "Brackwater/supertonic-3-coreml";
// Sample rate used to turn durations into sample counts: 0.3 s gives 13230 samples and 0.05 s
// gives 2205.
constexpr int sampleRate = 44100;

// A repeatable stand-in for the unseeded noise: the same cycle of uniform draws every time.
Supertonic3LatentSampler::RandomSource cycle() {
    // The position lives behind a shared_ptr, so copies of one returned function continue a single
    // sequence, while each cycle() call starts its own from the first draw.
    auto next = std::make_shared<size_t>(0);
    return [next] {
        // The 0.0 draw reaches the sampler's floor on u1.
        static constexpr float draws[] = {0.31f, 0.77f, 0.05f, 0.92f, 0.48f, 0.63f, 0.0f, 0.26f, 0.85f};
        // The position wraps modulo nine, so the cycle never runs out.
        return draws[(*next)++ % std::size(draws)];
    };
}

// Length in Unicode scalars of the text after taggedText adds the language tags, which is the
// length the expectation charges for.
size_t taggedLength(const std::string& text, const std::string& language) {
    return VocabularyText::scalars(Supertonic3UnicodeProcessor::taggedText(text, language)).size();
}

// What the test models make of one chunk: its duration, and the vocoder's samples of the noise
// the cycle gives, scaled by 0.5 × (k + 1) / steps at step k = 0, 1, …, cut to the duration.
Supertonic3Audio expectedChunk(const std::string& text, const std::string& language, float dpFirst, int steps, float speed,
                               const Supertonic3LatentSampler::RandomSource& rng) {
    // At most 128 positions count; each adds secondsPerPosition, and the style's first duration
    // value is added on top.
    const float predicted = static_cast<float>(std::min<size_t>(taggedLength(text, language), 128)) * Supertonic3TestBundles::secondsPerPosition + dpFirst;
    // Speed is floored at 0.05 before dividing, so 0 or −3 lengthens by 20 rather than dividing by
    // zero or flipping the sign; the result is floored at 0.05 s.
    const float duration = std::max(predicted / std::max(speed, 0.05f), 0.05f);
    // 512 base chunk × 6 compress factor gives 3072 samples per latent frame, with 24 latent
    // channels.
    auto noise = Supertonic3LatentSampler::sampleNoisyLatent({duration}, sampleRate, 512, 6, 24, rng);
    // The scales multiply: with 2 steps the noise ends at 0.25 × 0.5 = 0.125 of itself; with 0
    // steps it is left unscaled.
    for (int k = 0; k < steps; ++k) {
        const float scale = 0.5f * static_cast<float>(k + 1) / static_cast<float>(steps);
        for (float& value : noise.noisyLatent) value *= scale;
    }
    std::vector<float> samples = Supertonic3TestBundles::vocoderSamples(noise.noisyLatent, noise.dims.length);
    // The vocoder output is only ever cut to duration × sample rate, never padded.
    samples.resize(std::min(samples.size(), static_cast<size_t>(duration * static_cast<float>(sampleRate))));
    return {std::move(samples), duration};
}

void expectSamples(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
    // Being an ASSERT in a void helper, a size mismatch returns at once instead of indexing past
    // the shorter vector.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // The vocoder sums 144 channels in its own order.
    const auto near = [](float a, float b) { return std::abs(a - b) <= 1e-3f * std::max(1.0f, std::abs(b)); };
    // Checks every 97th sample and the last one, not each sample.
    for (size_t i = 0; i < actual.size(); i += 97) ASSERT_PRED2(near, actual[i], expected[i]) << what << " at " << i;
    ASSERT_PRED2(near, actual.back(), expected.back()) << what;
}

// The test repository written once; each test's manager reads it from a cache root of its own
// with the hub out of reach, so nothing is downloaded.
class Supertonic3SynthesisTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        repository = new testsupport::ScratchFolder("supertonic3-repository");
        Supertonic3TestBundles::writeRepository(*repository / "supertonic-3");
    }
    static void TearDownTestSuite() {
        delete repository;
        repository = nullptr;
    }
    // Every test starts offline, so any attempt to reach the hub fails instead of downloading.
    void SetUp() override { DownloadUtils::setEnforceOffline(true); }
    // Turned off again so tests in other suites are not left offline.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // The repository's parent folder serves as the cache root, which already holds the complete
    // supertonic-3 folder.
    static std::unique_ptr<Supertonic3Manager> ready(VE variant) {
        return Supertonic3Manager::downloadAndCreate(repository->path(), MLComputeUnits::cpuOnly, variant);
    }

    static inline testsupport::ScratchFolder* repository = nullptr;
};

// Latin, Korean and Japanese text through every estimator form: audio of the predicted length,
// the padded bucket cropped back exactly.
TEST_F(Supertonic3SynthesisTest, EveryVariantGivesAudioOfThePredictedLength) {
    // All seven estimator forms: fp16, the three dynamic quantizations and the three bucketed
    // ones.
    const std::vector<VE> variants = {VE::fp16Dynamic(), VE::dynamic(Q::int8), VE::dynamic(Q::int6), VE::dynamic(Q::int4),
                                      VE::aneBucketed(Q::int8), VE::aneBucketed(Q::int6), VE::aneBucketed(Q::int4)};
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"Hello world", "en"}, {"안녕하세요, 반갑습니다", "ko"}, {"こんにちは、世界。", "ja"}};
    // The style's first duration value 0.3 matches the dpFirst given to expectedChunk below.
    const Supertonic3VoiceStyle style = Supertonic3TestBundles::voiceStyle(0.3f);
    for (const VE& variant : variants) {
        const auto manager = ready(variant);
        for (const auto& [text, language] : texts) {
            const std::string what = variant.downloadVariant().value_or("fp16") + " " + language;
            // Three steps, speed 1, 0.3 s of silence, and a fresh cycle, so the manager draws from
            // the start of the sequence.
            const Supertonic3Audio audio = manager->synthesize(text, language, style, 3, 1.0f, 0.3f, cycle());
            // A second fresh cycle gives the expectation the same draws the manager got.
            const Supertonic3Audio expected = expectedChunk(text, language, 0.3f, 3, 1.0f, cycle());
            EXPECT_FLOAT_EQ(audio.duration, expected.duration) << what;
            expectSamples(audio.samples, expected.samples, what);
        }
    }
}

TEST_F(Supertonic3SynthesisTest, AStoredVoiceSpeaks) {
    const auto manager = ready(VE::defaultOption());
    // Read from the cache the repository already fills, since the hub is out of reach.
    const Supertonic3VoiceStyle m1 = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, repository->path());
    const Supertonic3Audio audio = manager->synthesize("Good morning", "en", m1, 2, 1.0f, 0.3f, cycle());
    // The expectation takes 0.5 as the stored M1 style's first duration value; only the duration
    // is compared.
    EXPECT_FLOAT_EQ(audio.duration, expectedChunk("Good morning", "en", 0.5f, 2, 1.0f, cycle()).duration);
}

// Zero steps hand the masked noise to the vocoder; the speed divides durations, which never
// fall under 0.05 s.
TEST_F(Supertonic3SynthesisTest, StepsSpeedAndTheShortestDuration) {
    const auto manager = ready(VE::dynamic(Q::int8));
    struct Case {
        std::string name;
        float dpFirst;
        int steps;
        float speed;
    };
    // "speed zero" and "negative speed" both divide by the 0.05 floor; "floored" drives the
    // prediction below zero, so the 0.05 s minimum applies.
    const std::vector<Case> cases = {
        {"no steps", 0.0f, 0, 1.0f},       {"faster", 0.5f, 1, 2.0f},         {"speed zero", 0.0f, 1, 0.0f},
        {"negative speed", 0.0f, 1, -3.0f}, {"floored", -10.0f, 2, 1.05f},    {"eight steps", 0.0f, 8, 1.05f},
    };
    for (const Case& c : cases) {
        const Supertonic3Audio audio = manager->synthesize("Hi.", "en", Supertonic3TestBundles::voiceStyle(c.dpFirst), c.steps, c.speed, 0.3f, cycle());
        const Supertonic3Audio expected = expectedChunk("Hi.", "en", c.dpFirst, c.steps, c.speed, cycle());
        EXPECT_FLOAT_EQ(audio.duration, expected.duration) << c.name;
        expectSamples(audio.samples, expected.samples, c.name);
    }
    const Supertonic3Audio shortest = manager->synthesize("Hi.", "en", Supertonic3TestBundles::voiceStyle(-10.0f), 1, 1.05f, 0.3f, cycle());
    // The floored duration: 0.05 s × 44100 = 2205 samples.
    EXPECT_EQ(shortest.samples.size(), 2205u);
}

// Draws far outside [0, 1) make the noise, and so the whole latent, NaN: the chunk fails at the
// vocoder, in every estimator form, rather than coming out as NaN samples.
TEST_F(Supertonic3SynthesisTest, NoiseThatIsNoNumberFailsTheVocoderNotTheAudio) {
    // The squares and products formed from these draws overflow to infinity or are NaN from the
    // start, so the noise cannot stay finite.
    const float draws[] = {1e10f, 1e19f, 1e30f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (const VE& variant : {VE::dynamic(Q::int8), VE::aneBucketed(Q::int4)}) {
        const auto manager = ready(variant);
        for (const float draw : draws) {
            SCOPED_TRACE(draw);
            // With 0 steps the noise reaches the vocoder directly; with 2 it passes through the
            // estimator first.
            for (const int steps : {0, 2}) {
                try {
                    // A source that returns the same draw every time.
                    manager->synthesize("Hi.", "en", Supertonic3TestBundles::voiceStyle(), steps, 1.0f, 0.3f, [draw] { return draw; });
                    ADD_FAILURE() << "no failure";
                } catch (const Supertonic3Error& error) {
                    const std::string what = error.what();
                    // The error reports the first sample, index 0, and the check stops there.
                    EXPECT_TRUE(what.starts_with("Supertonic3 vocoder inference failed: audio sample 0 of ")) << what;
                    // Either sign: the square root of a negative number gives the negative NaN.
                    EXPECT_TRUE(what.ends_with(" is nan") || what.ends_with(" is -nan")) << what;
                }
            }
        }
    }
}

TEST_F(Supertonic3SynthesisTest, ChunksAreJoinedWithSilence) {
    const auto manager = ready(VE::aneBucketed(Q::int4));
    const Supertonic3VoiceStyle style = Supertonic3TestBundles::voiceStyle();
    // The blank line splits the text into two chunks, which are synthesized separately.
    const std::string text = "First paragraph here.\n\nSecond one.";
    for (const float silence : {0.3f, 0.0f, -0.5f}) {
        // One source shared by both expectations, so the second chunk's noise continues where the
        // first stopped, as it does inside the manager's single cycle().
        const auto rng = cycle();
        const Supertonic3Audio first = expectedChunk("First paragraph here.", "en", 0.0f, 2, 1.0f, rng);
        const Supertonic3Audio second = expectedChunk("Second one.", "en", 0.0f, 2, 1.0f, rng);
        const Supertonic3Audio audio = manager->synthesize(text, "en", style, 2, 1.0f, silence, cycle());
        // A negative pause counts as none, in the samples and in the duration alike.
        const float pause = std::max(silence, 0.0f);
        // 0.3 × 44100 = 13230 samples of silence; 0 and −0.5 give none.
        const size_t gap = static_cast<size_t>(pause * sampleRate);
        EXPECT_EQ(gap, silence > 0 ? 13230u : 0u);
        std::vector<float> expected = first.samples;
        expected.insert(expected.end(), gap, 0.0f);
        expected.insert(expected.end(), second.samples.begin(), second.samples.end());
        expectSamples(audio.samples, expected, "silence " + std::to_string(silence));
        // The pause counts in the duration only once it is clamped to zero or above.
        EXPECT_FLOAT_EQ(audio.duration, first.duration + second.duration + pause);
    }
}

// A chunk too long for the model once tagged is synthesized in pieces, none of its text lost.
TEST_F(Supertonic3SynthesisTest, LongKoreanAndJapaneseChunksLoseNothing) {
    const auto manager = ready(VE::dynamic(Q::int4));
    const Supertonic3VoiceStyle style = Supertonic3TestBundles::voiceStyle();
    std::string korean;
    // Eleven repetitions and a tail of 57 syllables in all; long enough that chunks() yields at
    // least two pieces, as asserted below.
    for (int i = 0; i < 11; ++i) korean += "안녕하세요";
    korean += "요요";
    std::string japanese;
    // Fourteen copies of a nine-character sentence, 126 characters before tagging.
    for (int i = 0; i < 14; ++i) japanese += "日本語の文章です。";
    for (const auto& [text, language] : std::vector<std::pair<std::string, std::string>>{{korean, "ko"}, {japanese, "ja"}}) {
        // chunks() splits the text the same way synthesize does, so the pieces can be rebuilt here
        // one by one.
        const std::vector<std::string> pieces = Supertonic3Manager::chunks(text, language);
        ASSERT_GE(pieces.size(), 2u) << language;
        const auto rng = cycle();
        float duration = 0.0f;
        std::vector<float> expected;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Once tagged, each piece fits within the 128 positions the prediction counts.
            ASSERT_LE(taggedLength(pieces[i], language), 128u);
            const Supertonic3Audio piece = expectedChunk(pieces[i], language, 0.0f, 1, 1.0f, rng);
            // 4410 = 0.1 s × 44100 samples of silence between pieces.
            if (i > 0) expected.insert(expected.end(), 4410, 0.0f);
            expected.insert(expected.end(), piece.samples.begin(), piece.samples.end());
            duration += piece.duration + (i > 0 ? 0.1f : 0.0f);
        }
        const Supertonic3Audio audio = manager->synthesize(text, language, style, 1, 1.0f, 0.1f, cycle());
        EXPECT_FLOAT_EQ(audio.duration, duration) << language;
        expectSamples(audio.samples, expected, language);
    }
}

TEST_F(Supertonic3SynthesisTest, RefusalsAndErrors) {
    // Constructed but not initialized, so the first call must be refused.
    Supertonic3Manager manager(repository->path(), MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
    const Supertonic3VoiceStyle style = Supertonic3TestBundles::voiceStyle();
    // Returns the message of any thrown exception, or "no failure" when the call returns.
    const auto failure = [&](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    };
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failure([&] { manager.synthesize("Hi", "en", style); }), "Supertonic3 manager has not been initialized. Call initialize() first.");
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(failure([&] { manager.synthesize("   ", "en", style); }), "Supertonic3 received empty text after normalization.");
    // Only the start of the message is fixed; it lists the available languages.
    EXPECT_EQ(failure([&] { manager.synthesize("Ni hao", "zh", style); }).rfind("Supertonic3 unsupported language 'zh'. Available: en, ko", 0), 0u);
    // Empty text, then the language, are refused before the text is split: a long text with a
    // 60-letter language allocates no more than the error itself.
    const std::string longLanguage(60, 'x');
    // Whitespace-only text is refused as empty before the language is looked at.
    EXPECT_EQ(failure([&] { manager.synthesize(" \n", longLanguage, style); }), "Supertonic3 received empty text after normalization.");
    const std::string longText(20000, 'a');
    // Per-thread allocation count, compared after the refused call below.
    const uint64_t allocated = testsupport::bytesAllocatedOnThisThread();
    EXPECT_EQ(failure([&] { manager.synthesize(longText, longLanguage, style); }).rfind("Supertonic3 unsupported language '" + longLanguage, 0), 0u);
    // Less than 64 KiB allocated for a 20000-character text shows the text was never split or
    // copied in bulk.
    EXPECT_LT(testsupport::bytesAllocatedOnThisThread() - allocated, 64u << 10);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // Negative steps, NaN or infinite speed, and NaN, minus infinity or 1e9 silence are refused
    // with std::invalid_argument, not with Supertonic3Error.
    for (const auto& call : std::vector<std::function<void()>>{[&] { manager.synthesize("Hi", "en", style, -1); },
                                                               [&] { manager.synthesize("Hi", "en", style, 8, nan); },
                                                               [&] { manager.synthesize("Hi", "en", style, 8, infinity); },
                                                               [&] { manager.synthesize("Hi", "en", style, 8, 1.0f, nan); },
                                                               [&] { manager.synthesize("Hi", "en", style, 8, 1.0f, -infinity); },
                                                               [&] { manager.synthesize("Hi", "en", style, 8, 1.0f, 1e9f); }}) {
        EXPECT_THROW(call(), std::invalid_argument);
    }
    // What the duration predictor makes of a style: not a number, longer than any sample count,
    // longer than the largest bucket.
    EXPECT_EQ(failure([&] { manager.synthesize("Hi", "en", Supertonic3TestBundles::voiceStyle(nan)); }),
              "Supertonic3 duration_predictor inference failed: predicted duration nan is not a finite number");
    // The overflowing prediction's printed form is not fixed, so only the prefix is checked.
    EXPECT_EQ(failure([&] { manager.synthesize("Hi", "en", Supertonic3TestBundles::voiceStyle(1e30f)); }).rfind(
                  "Supertonic3 duration_predictor inference failed: predicted duration ", 0),
              0u);
    // With this style the test model's prediction needs 556 latent frames, past the 512 bucket.
    const std::string pastBuckets = failure([&] { manager.synthesize("Hi", "en", Supertonic3TestBundles::voiceStyle(40.0f)); });
    EXPECT_EQ(pastBuckets.rfind("Supertonic3 vector_estimator inference failed: latent length 556 exceeds largest ANE bucket 512", 0), 0u) << pastBuckets;
    Supertonic3VoiceStyle shortStyle = style;
    // The ttl tensor needs 1 × 50 × 256 = 12800 values, and only 3 remain.
    shortStyle.ttlValues.resize(3);
    EXPECT_EQ(failure([&] { manager.synthesize("Hi", "en", shortStyle); }),
              "Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=3 (Supertonic3 makeFloat32 tensor shape mismatch: "
              "expected 12800 (shape [1, 50, 256]), got 3)");
    // None of these errors leaves the manager unavailable.
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3SynthesisTest, AMalformedIndexerFailsTheInitialization) {
    testsupport::ScratchFolder root;
    // A private copy, so damaging the indexer does not touch the shared repository.
    std::filesystem::copy(*repository / "supertonic-3", root / "supertonic-3", std::filesystem::copy_options::recursive);
    // An object, a non-integer, a string element and an unterminated array, each refused in turn.
    for (const char* text : {"{\"a\": 1}", "[1, 2.5]", "[1, \"2\"]", "[1, 2"}) {
        std::ofstream(root / "supertonic-3" / "unicode_indexer.json", std::ios::trunc) << text;
        Supertonic3Manager manager(root.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
        try {
            manager.initialize();
            ADD_FAILURE() << text << ": no failure";
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::unicodeIndexerLoadFailed) << text;
            EXPECT_EQ(std::string(error.what()).rfind("Supertonic3 unicode_indexer.json load failed: ", 0), 0u) << error.what();
        }
        // A failed initialize leaves the manager unavailable.
        EXPECT_FALSE(manager.isAvailable());
    }
}

TEST(Supertonic3LatentSamplerTest, LengthsMasksAndNoise) {
    // Each row holds ones up to its length, padded to 5: 3 gives [1,1,1,0,0], and 7, which is
    // longer than 5, gives all ones.
    EXPECT_EQ(Supertonic3LatentSampler::mask({3, 7}, 5), (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
    // 2 s × 44100 = 88200 samples; 88200 / 3072 = 28.7 frames, rounded up to 29.
    EXPECT_EQ(Supertonic3LatentSampler::latentLength(2.0f, sampleRate, 3072), 29);
    // 2205 / 3072 = 0.72 is rounded up to one frame; zero seconds gives zero frames.
    EXPECT_EQ(Supertonic3LatentSampler::latentLength(0.05f, sampleRate, 3072), 1);
    EXPECT_EQ(Supertonic3LatentSampler::latentLength(0.0f, sampleRate, 3072), 0);
    // u1 is floored at 0.0001; u2 = 0 takes the cosine's peak.
    const std::vector<float> draws{0.0f, 0.0f, 0.5f, 0.5f};
    size_t next = 0;
    const Supertonic3LatentSampler::RandomSource rng = [&] { return draws[next++]; };
    EXPECT_FLOAT_EQ(Supertonic3LatentSampler::gaussian(rng), std::sqrt(-2.0f * std::log(0.0001f)));
    // u2 = 0.5 puts the cosine at π, so the value is the negative of the radius.
    EXPECT_FLOAT_EQ(Supertonic3LatentSampler::gaussian(rng), std::sqrt(-2.0f * std::log(0.5f)) * std::cos(6.283185f * 0.5f));
    // Two items: the shorter one is zero past its own frames.
    const auto sample = Supertonic3LatentSampler::sampleNoisyLatent({0.1f, 0.2f}, 30720, 512, 2, 3, cycle());
    EXPECT_EQ(sample.dims.bsz, 2);
    EXPECT_EQ(sample.dims.channels, 6);
    EXPECT_EQ(sample.dims.length, 6);
    EXPECT_EQ(sample.latentMask, (std::vector<float>{1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    // Indices below 36 address the first item, which must be zero exactly from frame 3 on.
    for (int64_t channel = 0; channel < 6; ++channel) {
        for (int64_t frame = 0; frame < 6; ++frame) {
            EXPECT_EQ(sample.noisyLatent[static_cast<size_t>(channel * 6 + frame)] == 0.0f, frame >= 3) << channel << " " << frame;
        }
    }
    // Fresh noise from the system's generator every call.
    EXPECT_NE(Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, sampleRate, 512, 6, 24).noisyLatent,
              Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, sampleRate, 512, 6, 24).noisyLatent);
}

TEST(Supertonic3MultiArrayTest, BuildersCheckTheirCounts) {
    try {
        // Five values for a 2 × 3 shape that needs 6.
        Supertonic3MultiArray::makeFloat32(std::vector<float>(5), {2, 3});
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(), "Supertonic3 makeFloat32 tensor shape mismatch: expected 6 (shape [2, 3]), got 5");
    }
    try {
        Supertonic3MultiArray::makeInt32(std::vector<int32_t>(7), {2, 3});
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(), "Supertonic3 makeInt32 tensor shape mismatch: expected 6 (shape [2, 3]), got 7");
    }
    const auto array = Supertonic3MultiArray::makeInt32(std::vector<int32_t>{1, -1, 3}, {3});
    // extractFloats turns the int32 values into floats, sign kept.
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*array), (std::vector<float>{1, -1, 3}));
    // An empty shape is a scalar holding one value.
    EXPECT_EQ(Supertonic3MultiArray::makeFloat32(std::vector<float>{2.5f}, {})->count(), 1);
}

class Supertonic3ManagerHubTest : public testing::HubFixture {};

// A first initialize() still downloading holds up no question: isAvailable() answers meanwhile.
TEST_F(Supertonic3ManagerHubTest, ADownloadingInitializeHoldsUpNoQuestion) {
    testsupport::ScratchFolder published;
    Supertonic3TestBundles::writeRepository(published / "supertonic-3");
    hub.serveFolder(remote, published / "supertonic-3");
    // The listing request is held at this gate, which stalls initialize mid-download.
    const auto gate = std::make_shared<testing::TestHub::Gate>();
    hub.injectFault(testing::TestHub::listingPath(remote), testing::TestHub::Fault::held(gate));
    Supertonic3Manager manager(data / "models", MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
    auto initializing = std::async(std::launch::async, [&] { manager.initialize(); });
    // Waits until initialize has actually reached the held request.
    ASSERT_TRUE(gate->waitUntilReached());
    // On a third thread, so a blocking isAvailable cannot stall the test itself.
    auto meanwhile = std::async(std::launch::async, [&] { return manager.isAvailable(); });
    const bool answered = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Opened before the ASSERT, because an early return would destroy the initializing future,
    // which then waits for initialize, which waits for the gate.
    gate->open();
    ASSERT_TRUE(answered) << "isAvailable() waited for the download";
    // The answer during the download is that the manager is not available.
    EXPECT_FALSE(meanwhile.get());
    // get() rethrows anything initialize threw.
    initializing.get();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3ManagerHubTest, CleanupThenInitializeLoadsFromTheCache) {
    testsupport::ScratchFolder published;
    Supertonic3TestBundles::writeRepository(published / "supertonic-3");
    hub.serveFolder(remote, published / "supertonic-3");
    const auto root = data / "models";
    Supertonic3Manager manager(root, MLComputeUnits::all, VE::aneBucketed(Q::int6));
    manager.initialize();
    // The first initialize had to download.
    EXPECT_FALSE(hub.requests().empty());
    // Online here, so this fetches F1 from the hub into the same root.
    const Supertonic3VoiceStyle f1 = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f1, root);
    const Supertonic3Audio before = manager.synthesize("Hello.", "en", f1, 2, 1.0f, 0.3f, cycle());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.synthesize("Hello.", "en", f1), Supertonic3Error);
    hub.clearRequests();
    manager.initialize();
    EXPECT_TRUE(hub.requests().empty());
    const Supertonic3Audio after = manager.synthesize("Hello.", "en", f1, 2, 1.0f, 0.3f, cycle());
    // A fresh cycle on both runs makes the reloaded models' output match sample for sample.
    EXPECT_EQ(after.samples, before.samples);
}

// A damaged voice style, unicode indexer, bundle or estimator bucket in the cache is fetched
// again, alone and once, and the next synthesis speaks as before, asking the hub for nothing
// after; a hub serving the same damage gives the asset's own error, again on the next try;
// offline, nothing is fetched or deleted.
TEST_F(Supertonic3ManagerHubTest, ADamagedAssetIsFetchedAgainOnce) {
    using testsupport::AssetDamage;
    // The first bucket of the bucketed int8 estimator, damaged by the last two cases.
    const std::string bucket = "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc";
    const struct {
        const char* label;
        std::string asset;    // below the model folder: what is fetched again
        std::string damaged;  // what is damaged, below the asset
        AssetDamage damage;
        std::string error;  // part of the error when the hub serves the damage too
        // Files of the asset each try fetches from a hub serving the damage: those the hub holds
        // with bytes (an empty one is listed as such and written without a request).
        size_t fetchesPerTry;
        // Cases that do not name a variant use fp16, whose models do not include this bucket.
        VE variant = VE::fp16Dynamic();
    } cases[] = {
        {"empty voice style", "voice_styles/F1.json", "", AssetDamage::empty, "F1.json", 0},
        {"truncated voice style", "voice_styles/F1.json", "", AssetDamage::truncated, "F1.json", 1},
        {"empty unicode indexer", "unicode_indexer.json", "", AssetDamage::empty, "unicode_indexer.json", 0},
        {"truncated unicode indexer", "unicode_indexer.json", "", AssetDamage::truncated, "unicode_indexer.json", 1},
        {"vocoder without weights", "Vocoder.mlmodelc", "", AssetDamage::weightsGone, "Vocoder.mlmodelc", 3},
        {"bucket whose program is noise", bucket, "model.mil", AssetDamage::garbled, "VectorEstimator_L128_int8.mlmodelc", 4,
         VE::aneBucketed(Q::int8)},
        {"bucket whose weights are cut to ten bytes", bucket, "weights/weight.bin", AssetDamage::tenBytes, "VectorEstimator_L128_int8.mlmodelc",
         4, VE::aneBucketed(Q::int8)},
    };
    testsupport::ScratchFolder published;
    Supertonic3TestBundles::writeRepository(published / "supertonic-3");
    hub.serveFolder(remote, published / "supertonic-3");
    // Initializes a manager on the given root, loads F1 and returns the samples of one fixed
    // synthesis.
    const auto speak = [](const std::filesystem::path& root, const VE& variant) {
        Supertonic3Manager manager(root, MLComputeUnits::cpuOnly, variant);
        manager.initialize();
        const Supertonic3VoiceStyle style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f1, root);
        return manager.synthesize("Hello.", "en", style, 2, 1.0f, 0.3f, cycle()).samples;
    };
    // The good cache holds both variants' files.
    const std::map<bool, std::vector<float>> expected{{false, speak(data / "models", VE::fp16Dynamic())},
                                                      {true, speak(data / "models", VE::aneBucketed(Q::int8))}};
    int round = 0;
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.label);
        const bool bucketed = damage.variant.kind() == VE::Kind::aneBucketed;
        // Each case gets a cache root of its own, so one case's damage or repair cannot affect the
        // next.
        const std::filesystem::path cacheRoot = data / ("cache" + std::to_string(++round));
        const std::filesystem::path asset = cacheRoot / "supertonic-3" / damage.asset;
        const std::filesystem::path damaged = damage.damaged.empty() ? asset : asset / damage.damaged;
        // Each case starts from the good cache, then damages a single asset in it.
        testsupport::copyFolder(data / "models", cacheRoot);
        testsupport::damageAsset(damaged, damage.damage);
        hub.clearRequests();
        // The first run must repair the asset and still give the reference samples.
        EXPECT_EQ(speak(cacheRoot, damage.variant), expected.at(bucketed));
        const std::string damagedPath = testing::TestHub::filePath(remote, damage.asset);
        // Every request of the repair lies below the damaged asset.
        expectOnlyFetchedBelow(damagedPath);
        if (!damage.damaged.empty()) {
            // The damaged file inside the asset was itself requested exactly once.
            EXPECT_EQ(hub.requestCount(damagedPath + "/" + damage.damaged), 1u);
        }
        hub.clearRequests();
        // Once repaired, another run asks the hub for nothing.
        EXPECT_EQ(speak(cacheRoot, damage.variant), expected.at(bucketed));
        EXPECT_TRUE(hub.requests().empty());

        // Has the hub serve the same damage and counts the requests the final predicate accepts,
        // those below the damaged asset.
        const size_t fetches = fetchesFromDamagedHub(
            remote, published / "supertonic-3", damage.asset + (damage.damaged.empty() ? "" : "/" + damage.damaged), damage.damage,
            [&] {
                testsupport::damageAsset(damaged, damage.damage);
                // Both loads must fail, each with an error that names the asset.
                expectEachLoadFails<Supertonic3Error>(2, [&] { speak(cacheRoot, damage.variant); }, [&](const Supertonic3Error& error) {
                    EXPECT_NE(std::string(error.what()).find(damage.error), std::string::npos) << error.what();
                });
            },
            [&](const std::string& path) { return path.rfind(damagedPath, 0) == 0; });
        // Two tries, each fetching the asset's files that the hub holds with bytes.
        EXPECT_EQ(fetches, 2 * damage.fetchesPerTry);

        // The damaged bytes are kept so the offline load can be shown to leave them as they are.
        const std::string harmed = readAll(damaged);
        expectOfflineLoadFetchesNothing([&] { speak(cacheRoot, damage.variant); });
        EXPECT_EQ(readAll(damaged), harmed);
    }
}

}  // namespace
}  // namespace vocalith
