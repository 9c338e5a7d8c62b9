/*
 * Tests the Kokoro synthesis chain and its array helpers over the test bundles, loaded for the CPU
 * only. The fixture writes an English repository into a scratch root, loads a KokoroAneModelStore
 * and runs synthesize with fixed style vectors. Results are compared with the reference samples
 * and durations that KokoroTestBundles computes. Further tests cover how durations are rounded and
 * capped, how style vectors are checked, how a missing stage output or an unloaded store is
 * reported, and how a stop request ends the chain. The KokoroAneArrays tests check that padded,
 * empty and mixed-type arrays are copied in logical order.
 */
#include "Platform/CoreML/Half.hpp"
#include "Support/KokoroTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <numeric>
#include <thread>

namespace vocalith {
namespace {

using testsupport::KokoroTestBundles;
using Case = KokoroAneError::Case;

// Folder below the models root from which the store loads the English variant, so writeRepository
// writes the bundles to the same place.
const std::filesystem::path englishFolder = "kokoro-82m-coreml/ANE";

// A loaded English store over the test bundles in a scratch models root.
class KokoroAneSynthesizerTest : public ::testing::Test {
protected:
    // Writes the repository with the given faults, such as a missing output or a held vocoder,
    // then builds and loads a new store; emplace replaces any earlier store, so each call starts
    // afresh.
    KokoroAneModelStore& loadedStore(const KokoroTestBundles::Faults& faults = {}) {
        KokoroTestBundles::writeRepository(root / englishFolder, {"af_heart.bin"}, faults);
        store_.emplace(root.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
        store_->loadIfNeeded();
        return *store_;
    }

    // Wraps the vocabulary id of each phoneme character between two 0 ids: "hA" gives four ids and
    // "Ahwldt" gives eight, the count reported as encoderTokens.
    static std::vector<int32_t> ids(const std::string& phonemes) {
        std::vector<int32_t> out{0};
        for (const char c : phonemes) out.push_back(KokoroTestBundles::vocabulary().at(std::string(1, c)));
        out.push_back(0);
        return out;
    }

    // 128 values of 0.25 with only the first set apart, so each vector stays recognisable in the
    // reference samples.
    static std::vector<float> style(float first) {
        std::vector<float> values(128, 0.25f);
        values[0] = first;
        return values;
    }

    // Passes the prosody style (first value 0.125) as style_s and the timbre style (first value
    // 0.375) as style_timbre; the reference samples are built from {0.375f, 0.125f}.
    KokoroAneSynthesisResult run(const std::vector<int32_t>& input, float speed = 1.0f, std::stop_token stop = {}) {
        return KokoroAneSynthesizer::synthesize(input, style(0.125f), style(0.375f), speed, *store_, stop);
    }

    // Returns the KokoroAneError that body throws; when nothing is thrown it records a test
    // failure and returns an unrelated error, so callers can still inspect the result.
    template <typename Body>
    static KokoroAneError failure(Body body) {
        try {
            body();
        } catch (const KokoroAneError& error) {
            return error;
        }
        ADD_FAILURE() << "no failure";
        return KokoroAneError::downloadFailed("none");
    }

    testsupport::ScratchFolder root;
    // Empty until loadedStore runs, because some tests build their own store or none at all.
    std::optional<KokoroAneModelStore> store_;
};

// Frames come from the per-id durations, and durationSeconds divides them by 40, which matches
// 24000 Hz over 600 samples per frame.
TEST_F(KokoroAneSynthesizerTest, StagesTurnIdsIntoTheKnownSamples) {
    loadedStore();
    const std::vector<int32_t> input = ids("Ahwldt");
    const KokoroAneSynthesisResult result = run(input);
    EXPECT_EQ(result.samples, KokoroTestBundles::samples(input, {0.375f, 0.125f}));
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.encoderTokens, 8);
    const auto frames = KokoroTestBundles::durations(input);
    EXPECT_EQ(result.acousticFrames, std::accumulate(frames.begin(), frames.end(), int64_t{0}));
    EXPECT_DOUBLE_EQ(result.durationSeconds(), static_cast<double>(result.acousticFrames) / 40.0);
    // Each of the seven stages must report a positive time, and totalMs must equal their sum.
    for (const double ms : {result.timings.albert, result.timings.postAlbert, result.timings.alignment, result.timings.prosody,
                            result.timings.noise, result.timings.vocoder, result.timings.tail}) {
        EXPECT_GT(ms, 0.0);
    }
    EXPECT_NEAR(result.timings.totalMs(), result.timings.albert + result.timings.postAlbert + result.timings.alignment +
                                              result.timings.prosody + result.timings.noise + result.timings.vocoder + result.timings.tail, 1e-9);
}

TEST_F(KokoroAneSynthesizerTest, DurationsRoundHalfAwayFromZeroWithAFloorOfOneAndFollowTheSpeed) {
    loadedStore();
    // Durations 0.4, 0.5, 2.5 and −3 for the boundary ids.
    EXPECT_EQ(KokoroTestBundles::durations(ids("ABC")), (std::vector<int32_t>{1, 1, 1, 3, 1}));
    // 1 + 1 + 1 + 3 + 1 = 7 frames, and 7 × 600 = 4200 samples.
    EXPECT_EQ(run(ids("ABC")).acousticFrames, 7);
    EXPECT_EQ(run(ids("ABC")).samples.size(), 7u * 600);
    const std::vector<int32_t> input = ids("hwd");
    EXPECT_EQ(run(input, 0.5f).samples, KokoroTestBundles::samples(input, {0.375f, 0.125f}, 0.5f));
    // At half speed the same ids take more frames: 11 in all, boundaries included.
    EXPECT_EQ(run(input, 0.5f).acousticFrames, 1 + 2 + 3 + 4 + 1);
}

TEST_F(KokoroAneSynthesizerTest, IntegerDurationsTable) {
    // 0.4 and -3.0 rise to the floor of 1; 0.5 rounds to 1 and 2.5 to 3, away from zero; -0.5
    // rounds to -1 and is lifted to 1.
    EXPECT_EQ(KokoroAneSynthesizer::integerDurations(std::vector<float>{0.4f, 0.5f, 2.5f, -3.0f, 1.49f, -0.5f, 7.0f}),
              (std::vector<int32_t>{1, 1, 3, 1, 1, 1, 7}));
    // NaN, both infinities and ±3e9, which lies beyond int32's range of about ±2.1e9, each fail
    // the postAlbert stage.
    for (const float bad : {NAN, INFINITY, -INFINITY, 3.0e9f, -3.0e9f}) {
        const KokoroAneError error = failure([&] { KokoroAneSynthesizer::integerDurations(std::vector<float>{1.0f, bad}); });
        EXPECT_EQ(error.errorCase(), Case::predictionFailed) << bad;
        EXPECT_EQ(error.payload(), "postAlbert");
    }
}

TEST_F(KokoroAneSynthesizerTest, FrameCapAllowsExactly2000) {
    loadedStore();
    // 498 × 4 + 2 × 3 frames and the two boundary frames.
    std::string atCap = std::string(498, 'y') + "xx";
    EXPECT_EQ(run(ids(atCap)).acousticFrames, 2000);
    // 499 × 4 + 3 + 2 = 2001 frames, one past the cap; the message names the count as T_a.
    const KokoroAneError error = failure([&] { run(ids(std::string(499, 'y') + "x")); });
    EXPECT_EQ(error.errorCase(), Case::acousticFramesExceedCap);
    EXPECT_STREQ(error.what(), "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
}

TEST_F(KokoroAneSynthesizerTest, DurationsThatAreNoNumbersFailThePostAlbertStage) {
    loadedStore();
    // Speed 0 gives durations that are not numbers, and the chain stops with predictionFailed
    // instead of sending them on.
    EXPECT_EQ(failure([&] { run(ids("hA"), 0.0f); }).errorCase(), Case::predictionFailed);
}

TEST_F(KokoroAneSynthesizerTest, StyleLengthsAreCheckedStyleSFirst) {
    loadedStore();
    const std::vector<int32_t> input = ids("h");
    // With both lengths wrong, only style_s is named, because it is checked first.
    const KokoroAneError both = failure([&] { KokoroAneSynthesizer::synthesize(input, std::vector<float>(127), std::vector<float>(3), 1, *store_); });
    EXPECT_STREQ(both.what(), "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    const KokoroAneError timbre = failure([&] { KokoroAneSynthesizer::synthesize(input, std::vector<float>(128), std::vector<float>(129), 1, *store_); });
    EXPECT_STREQ(timbre.what(), "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
}

// A style value beyond what Float16 holds reaches the stages as infinity: refused before they run,
// in either vector. One within it that still drives the audio past the stages' range (the test
// vocoder's x_pre is k / 64 + m + 3s in Float16) fails the chain at the tail, never as NaN samples.
TEST_F(KokoroAneSynthesizerTest, StylesTheStagesCannotHoldAndAudioThatIsNotFiniteFail) {
    loadedStore();
    const std::vector<int32_t> input = ids("hA");
    const struct {
        float value;
        const char* shown;
    } refused[] = {{1e10f, "1e+10"}, {1e19f, "1e+19"}, {1e30f, "1e+30"}, {-1e30f, "-1e+30"}, {65520.0f, "65520"},
                   {std::numeric_limits<float>::quiet_NaN(), "nan"}};
    // Each value goes into element 7 of one vector at a time; the message prints it as shown, and
    // 65520 is refused because it lies beyond ±65504.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.value);
        std::vector<float> bad = style(0.125f);
        bad[7] = c.value;
        const KokoroAneError prosody = failure([&] { KokoroAneSynthesizer::synthesize(input, bad, style(0.375f), 1, *store_); });
        EXPECT_EQ(prosody.what(), std::string("KokoroAne voice pack is invalid: style_s element 7 is ") + c.shown +
                                      "; style values must be finite and within ±65504");
        const KokoroAneError timbre = failure([&] { KokoroAneSynthesizer::synthesize(input, style(0.125f), bad, 1, *store_); });
        EXPECT_EQ(timbre.what(), std::string("KokoroAne voice pack is invalid: style_timbre element 7 is ") + c.shown +
                                     "; style values must be finite and within ±65504");
    }
    // 30000 fits in Float16, but 3 × 30000 = 90000 in x_pre does not, so the tail reports sample 0
    // as inf or -inf according to the sign.
    for (const float prosody : {30000.0f, -30000.0f}) {
        SCOPED_TRACE(prosody);
        const KokoroAneError error = failure([&] { KokoroAneSynthesizer::synthesize(input, style(prosody), style(0.375f), 1, *store_); });
        EXPECT_EQ(error.errorCase(), Case::predictionFailed);
        EXPECT_EQ(error.payload(), "tail");
        EXPECT_EQ(std::string(error.what()).rfind("KokoroAne stage 'tail' failed: audio sample 0 of ", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find(prosody > 0 ? " is inf" : " is -inf"), std::string::npos) << error.what();
    }
    // After all the refusals, the same store still yields the reference samples, so failed runs
    // leave it usable.
    EXPECT_EQ(run(input).samples, KokoroTestBundles::samples(input, {0.375f, 0.125f}));
}

TEST_F(KokoroAneSynthesizerTest, AMissingOutputNamesItsStageAndKey) {
    const std::vector<std::tuple<KokoroAneStage, std::string, std::string>> cases = {
        {KokoroAneStage::albert, "bert_dur", "albert"}, {KokoroAneStage::alignment, "asr", "alignment"},
        {KokoroAneStage::noise, "x_source_1", "noise"}, {KokoroAneStage::tail, "audio", "tail"}};
    // Each case writes its own repository in which one stage lacks one output key; the error names
    // both the stage and the key.
    for (const auto& [stage, key, name] : cases) {
        testsupport::ScratchFolder scratch;
        KokoroTestBundles::writeRepository(scratch / englishFolder, {"af_heart.bin"}, {stage, key});
        KokoroAneModelStore store(scratch.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
        store.loadIfNeeded();
        const KokoroAneError error = failure([&] { KokoroAneSynthesizer::synthesize(ids("hA"), style(0), style(0), 1, store); });
        EXPECT_EQ(error.errorCase(), Case::unexpectedOutputShape) << key;
        EXPECT_EQ(error.what(), "KokoroAne stage '" + name + "' returned unexpected shape (expected MLMultiArray for '" + key + "', got nil).");
    }
}

// A store that was never loaded reports its first stage, KokoroAlbert, as not loaded.
TEST_F(KokoroAneSynthesizerTest, AnEmptyStoreHasNoModels) {
    KokoroAneModelStore store(root.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    const KokoroAneError error = failure([&] { KokoroAneSynthesizer::synthesize(ids("h"), style(0), style(0), 1, store); });
    EXPECT_STREQ(error.what(), "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
}

// CPU time a thread has spent, in milliseconds.
double cpuMilliseconds(std::thread& thread) {
    // Reads the thread's CPU clock and converts seconds and nanoseconds to milliseconds; if either
    // query fails it returns 0.
    clockid_t clock{};
    timespec spent{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &spent) != 0) return 0;
    return static_cast<double>(spent.tv_sec) * 1000.0 + static_cast<double>(spent.tv_nsec) / 1.0e6;
}

TEST_F(KokoroAneSynthesizerTest, CancellationEndsTheChainAsCancellation) {
    // The vocoder in these bundles is held; the first run below is stopped before it begins and
    // throws CancellationError.
    loadedStore({.stage = std::nullopt, .missingOutput = "", .holdVocoder = true});
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(run(ids("h"), 1.0f, stopped.get_token()), CancellationError);

    // Stopped while the vocoder runs: the chain ends as cancelled, neither finished nor failed.
    // The stages before it take the chain's thread a few milliseconds; 100 ms of its CPU time
    // spent mean it is counting inside the held vocoder, whatever the machine's load.
    std::stop_source source;
    // Both are written by the chain thread; outcome is read only after join, and ended is atomic
    // because the loop polls it meanwhile.
    std::atomic<bool> ended = false;
    std::exception_ptr outcome;
    std::thread chain([&] {
        try {
            run(ids("hwd"), 1.0f, source.get_token());
        } catch (...) {
            outcome = std::current_exception();
        }
        ended = true;
    });
    while (!ended && cpuMilliseconds(chain) < 100.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sampled before the stop request: if the chain had already ended, the stop could not have
    // reached the vocoder.
    const bool stoppedInside = !ended;
    source.request_stop();
    chain.join();
    ASSERT_TRUE(stoppedInside) << "the chain ended before it was stopped";
    ASSERT_TRUE(outcome) << "the chain finished though stopped inside the vocoder";
    EXPECT_THROW(std::rethrow_exception(outcome), CancellationError);
}

// A padded source (rows longer than the shape) is copied in logical order by every builder.
TEST(KokoroAneArraysTest, PaddedArraysAreCopiedInLogicalOrder) {
    // Two rows of three values, each padded by a -1; strides {8, 4, 1} skip the pads, so the
    // logical values are 1 to 6.
    std::vector<float> storage = {1, 2, 3, -1, 4, 5, 6, -1};
    const auto padded = coreml::MLMultiArray::make({1, 2, 3}, coreml::MLMultiArrayDataType::float32, {8, 4, 1}, storage.data(), {});
    const auto half = KokoroAneArrays::float16Array(padded->shape(), *padded);
    const auto single = KokoroAneArrays::float32Array(padded->shape(), *padded);
    EXPECT_EQ(KokoroAneArrays::readFloats(*half), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(KokoroAneArrays::readFloats(*single), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(KokoroAneArrays::readFloats(*padded), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    // The same storage in Float16 with shape {2, 3} and strides {4, 1}.
    std::vector<uint16_t> halves(8);
    for (size_t i = 0; i < storage.size(); ++i) halves[i] = coreml::floatToHalf(storage[i]);
    const auto paddedHalf = coreml::MLMultiArray::make({2, 3}, coreml::MLMultiArrayDataType::float16, {4, 1}, halves.data(), {});
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float16Array({2, 3}, *paddedHalf)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float32Array({2, 3}, *paddedHalf)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// Empty arrays (a shape with a zero) are built from empty values and copied without reading any.
TEST(KokoroAneArraysTest, EmptyArraysAreBuiltFromNoValues) {
    // A shape containing a zero gives a count of 0 from an empty span.
    EXPECT_EQ(KokoroAneArrays::int32Array({1, 0}, std::span<const int32_t>())->count(), 0);
    const auto none = KokoroAneArrays::float32Array({1, 0}, std::span<const float>());
    EXPECT_EQ(none->count(), 0);
    EXPECT_EQ(KokoroAneArrays::float32Array({0}, *none)->count(), 0);
    EXPECT_TRUE(KokoroAneArrays::readFloats(*KokoroAneArrays::float16Array({0, 3}, *none)).empty());
}

TEST(KokoroAneArraysTest, BuildersConvertEveryType) {
    // 0.5, -1.25, 3 and 65504, the largest finite Float16, are all exact in Float16, so they
    // survive the round trip unchanged.
    const std::vector<float> values = {0.5f, -1.25f, 3.0f, 65504.0f};
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float16Array({2, 2}, values)), values);
    EXPECT_EQ(KokoroAneArrays::float16Array({2, 2}, values)->dataType(), coreml::MLMultiArrayDataType::float16);
    const auto single = KokoroAneArrays::float32Array({4}, values);
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float16Array({4}, *single)), values);
    const std::vector<int32_t> ids = {3, -7};
    const auto integers = KokoroAneArrays::int32Array({1, 2}, ids);
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float32Array({1, 2}, *integers)), (std::vector<float>{3, -7}));
    // Four values for a shape of three elements are refused with invalid_argument.
    EXPECT_THROW(KokoroAneArrays::float32Array({3}, values), std::invalid_argument);
}

}  // namespace
}  // namespace vocalith
