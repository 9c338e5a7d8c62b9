/*
 * Unit tests for the PocketTTS pipeline pieces: language and placement names, error texts, the
 * seeded noise generator, the frame loop's stopping rule, cache key discovery, the Mimi decoder
 * state, KV cache stepping and seeding, and the stateful engine. The model tests write small toy
 * CoreML bundles into scratch folders and load them through the CoreML wrapper. They then check
 * the values these pieces read from and write back into caller-owned state. The noise test
 * compares the library generator with an independent step-by-step version in this file.
 */
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Support/AllocationCounter.hpp"
#include "Support/DescriptorCapture.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/SynthesisModelNames.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <fstream>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
using Kind = PocketTtsLayerKeys::ModelKind;
using testsupport::PocketTtsTestBundles;

// The optional function name selects one function of a multi-function bundle, as the state engine
// test does with "prefill" and "generate".
std::shared_ptr<coreml::MLModel> load(const fs::path& bundle, const std::optional<std::string>& function = std::nullopt) {
    coreml::MLModelConfiguration configuration;
    configuration.functionName = function;
    return coreml::MLModel::load(bundle, configuration);
}

TEST(PocketTtsBasicsTest, LanguagesPlacementsAndErrorTexts) {
    EXPECT_EQ(PocketTtsLanguages::fromRawValue("french_24l"), PocketTtsLanguage::french24L);
    EXPECT_EQ(PocketTtsLanguages::transformerLayers(PocketTtsLanguage::french24L), 24);
    EXPECT_EQ(PocketTtsLanguages::transformerLayers(PocketTtsLanguage::german), 6);
    EXPECT_EQ(PocketTtsLanguages::repoSubdirectory(PocketTtsLanguage::german24L), "v2.1/german_24l");
    // Raw values match only exactly: case differs, or the layer suffix is missing.
    for (const char* unknown : {"English", "ENGLISH", "french"}) EXPECT_FALSE(PocketTtsLanguages::fromRawValue(unknown)) << unknown;
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    // Placements use a hyphen and lower case only.
    for (const char* unknown : {"ane_state", "ANE-STATE"}) EXPECT_FALSE(pocketTtsModelPlacementFromRawValue(unknown)) << unknown;
    EXPECT_EQ(PocketTTSError::processingFailed("abc").description(), "Processing failed: abc");
    EXPECT_EQ(PocketTTSError::corruptedModel("abc").description(), "Model abc is corrupted");
    EXPECT_EQ(PocketTTSError::modelNotFound("abc").description(), "Model abc not found");
    EXPECT_EQ(PocketTTSError::downloadFailed("abc").description(), "Download failed: abc");
    EXPECT_EQ(PocketTTSError::processingFailed("abc").plainText(), "processingFailed(\"abc\")");
}

// The noise written out step by step from the published algorithms, apart from the library:
// SplitMix64 seeding, xoshiro256**, the multiply-and-shift bounded draw with rejection, and the
// cosine branch of Box–Muller in single precision.
class WrittenOutNoise {
public:
    // SplitMix64: word i is the mix of seed + (i+1)·gamma, the state the generator would hold
    // after i+1 advances.
    explicit WrittenOutNoise(uint64_t seed) {
        for (uint64_t i = 0; i < 4; ++i) {
            uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ULL;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            words_[i] = z ^ (z >> 31);
        }
    }

    // Multiply-and-shift: the high 32 bits of a 32-bit draw times n lie in [0, n). rejectUnder is
    // 2^32 mod n, so throwing away low halves under it makes every result equally likely. Example:
    // for n = 2^24+1, (2^24+1)·256 = 2^32 + 256, so rejectUnder = 2^24+1−256 = 16776961, which
    // rejects about 0.4% of draws.
    uint32_t below(uint32_t n) {
        const uint64_t rejectUnder = ((uint64_t{1} << 32) - n) % n;
        while (true) {
            // Only the low 32 bits of the 64-bit output are used.
            const uint64_t m = (step() & 0xffffffffULL) * n;
            if ((m & 0xffffffffULL) >= rejectUnder) return static_cast<uint32_t>(m >> 32);
        }
    }

    float gaussian(float temperature) {
        // below(2^24+1) scaled by 2^-24 covers [0, 1] inclusive. Adding the smallest subnormal
        // keeps a zero draw from reaching log(0), and it is lost in rounding for any other draw.
        const float u1 = static_cast<float>(below(16777217)) * 0x1p-24f + 0x1p-149f;
        const float u2 = static_cast<float>(below(16777217)) * 0x1p-24f;
        // Scaling a unit normal by sqrt(temperature) gives variance temperature; 6.283185f is 2π
        // rounded to float.
        return std::sqrt(temperature) * (std::sqrt(-2.0f * std::log(u1)) * std::cos(u2 * 6.283185f));
    }

private:
    static uint64_t rotateLeft(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    // xoshiro256**: the output comes from s1 before the state update. t is taken before s1
    // changes, so the order of these lines must stay.
    uint64_t step() {
        uint64_t& s0 = words_[0];
        uint64_t& s1 = words_[1];
        uint64_t& s2 = words_[2];
        uint64_t& s3 = words_[3];
        const uint64_t result = rotateLeft(s1 * 5, 7) * 9;
        const uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = rotateLeft(s3, 45);
        return result;
    }

    uint64_t words_[4];
};

// SplitMix64 seeding, xoshiro256** and the unbiased bounded draw give fixed sequences.
TEST(PocketTtsBasicsTest, SeededGeneratorIsReproducible) {
    SeededRNG zero(0);
    // The state right after SplitMix64 seeding from 0, and then its first two outputs.
    EXPECT_EQ(zero.state(), (std::array<uint64_t, 4>{0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}));
    EXPECT_EQ(zero.next(), 0x99ec5f36cb75f2b4ULL);
    EXPECT_EQ(zero.next(), 0xbf6e1f784956452aULL);
    SeededRNG seeded(42);
    std::vector<uint32_t> draws;
    for (int k = 0; k < 4; ++k) draws.push_back(seeded.nextBelow((1u << 24) + 1));
    EXPECT_EQ(draws, (std::vector<uint32_t>{798407, 7147834, 3794073, 242528}));
    WrittenOutNoise writtenOut(42);
    // Both implementations must give the same four bounded draws.
    for (const uint32_t draw : draws) EXPECT_EQ(writtenOut.below((1u << 24) + 1), draw);
    // Two frames of noise for one seed, value for value, bit for bit.
    SeededRNG frames(2024);
    WrittenOutNoise expectedFrames(2024);
    for (int frame = 0; frame < 2; ++frame) {
        // Each noise value uses two bounded draws, so the two generators stay in step across
        // frames only if drawNoise uses them in the same order.
        const PocketTtsSynthesizer::Latent noise = PocketTtsSynthesizer::drawNoise(frames, 0.7f);
        for (size_t i = 0; i < noise.size(); ++i) EXPECT_EQ(noise[i], expectedFrames.gaussian(0.7f)) << frame << "/" << i;
    }
    // Temperature 0 silences the noise but the generator still makes its 64 draws.
    SeededRNG silent(7), reference(7);
    EXPECT_EQ(PocketTtsSynthesizer::drawNoise(silent, 0.0f), PocketTtsSynthesizer::Latent{});
    // 64 draws is 2 per value for the 32 values of a frame.
    for (int k = 0; k < 64; ++k) reference.nextBelow((1u << 24) + 1);
    EXPECT_EQ(silent.state(), reference.state());
    // The noise is Gaussian of variance `temperature` and never NaN.
    SeededRNG noisy(11);
    double sum = 0, squares = 0;
    for (int frame = 0; frame < 500; ++frame)
        for (const float value : PocketTtsSynthesizer::drawNoise(noisy, 0.7f)) {
            ASSERT_TRUE(std::isfinite(value));
            sum += value;
            squares += double{value} * value;
        }
    // 16000 is 500 frames of 32 values; the mean should be near 0 and the mean square near the
    // temperature 0.7.
    EXPECT_NEAR(sum / 16000, 0.0, 0.03);
    EXPECT_NEAR(squares / 16000, 0.7, 0.05);
}

// The end-of-speech rule: a logit strictly above −4 starts the tail (its own frame included),
// exactly −4 or NaN never does; the budget and the cache positions left bound the frames.
TEST(PocketTtsBasicsTest, FrameLoopEndsByTheEndOfSpeechRule) {
    // The tail starts at the detecting step d and covers frames d to d+4, or d+5 frames. The
    // transformer runs one more step, to d+6, whose frame is dropped: step 2 gives 7 frames over 8
    // steps.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::vector<float> logits;  // by step; later steps repeat the last
        int maxFrames;
        int positionsLeft;
        int frames;
        int transformerSteps;
    } cases[] = {
        {{-3.9f}, 25, 512, 5, 6},          // detected at step 0: frames 0 … 4, the sixth step discarded
        {{-4.0f}, 25, 512, 25, 25},        // equality is no end of speech
        {{nan}, 25, 512, 25, 25},          // nor is NaN
        {{-9, -9, 0}, 25, 512, 7, 8},      // detected at step 2
        {{-9, -9, 0}, 6, 512, 6, 6},       // the budget comes first
        {{-9}, 25, 10, 10, 10},            // the positions left come first
    };
    for (const auto& c : cases) {
        int steps = 0;
        std::vector<int> emitted;
        PocketTtsSynthesizer::FrameLoop loop;
        loop.maxFrames = c.maxFrames;
        loop.tailLength = 5;
        loop.positionsLeft = c.positionsLeft;
        loop.transformerStep = [&](int step) {
            ++steps;
            // Steps past the end of the list repeat its last logit.
            return c.logits[std::min<std::size_t>(static_cast<std::size_t>(step), c.logits.size() - 1)];
        };
        // finishStep returns a zero latent; only the step numbers that reach emit are recorded.
        loop.finishStep = [] { return PocketTtsSynthesizer::Latent{}; };
        loop.emit = [&](int step, const PocketTtsSynthesizer::Latent&) { emitted.push_back(step); };
        loop.onEndOfSpeech = [](int) {};
        loop.label = "test";
        // A default stop_token can never request a stop, so only the logits, budget and positions
        // end the loop.
        loop.run(std::stop_token{});
        EXPECT_EQ(static_cast<int>(emitted.size()), c.frames) << c.logits.front();
        EXPECT_EQ(steps, c.transformerSteps) << c.logits.front();
    }
}

TEST(PocketTtsLayerKeysTest, NamesSortByTheirNumbers) {
    const struct {
        const char* name;
        std::optional<int64_t> trailing;
        std::optional<int64_t> layer;
    } cases[] = {
        {"var_12", 12, std::nullopt},      {"pos", std::nullopt, std::nullopt}, {"p_\u00bd", std::nullopt, std::nullopt},
        {"new_cache_5_a", std::nullopt, 2}, {"new_cache_2_x", std::nullopt, 0}, {"new_cache_7", 7, std::nullopt},
        {"new_cache_-9223372036854775808_x", std::nullopt, std::nullopt},     {"new_cache__x", std::nullopt, std::nullopt},
        {"x_\u0661", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(c.name), c.trailing) << c.name;
        EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(c.name), c.layer) << c.name;
    }
    std::vector<std::string> positions{"pos", "p_10", "p_2"};
    // Names are ordered by their numbers, not as text, so p_2 comes before p_10; a name with no
    // number goes last.
    sortByNumericKey(positions, PocketTtsLayerKeys::trailingNumber);
    EXPECT_EQ(positions, (std::vector<std::string>{"p_2", "p_10", "pos"}));
    // The ANE layout uses fixed names numbered 0 to layers−1, and it has a separate value cache
    // list even for the conditioning kind with no layers.
    const auto ane = PocketTtsLayerKeys::aneKeys(6, Kind::flowlm);
    EXPECT_EQ(ane.cacheKeys.back(), "new_k_cache5");
    EXPECT_EQ(ane.vCacheKeys->back(), "new_v_cache5");
    EXPECT_EQ(ane.positionKeys.back(), "new_position5");
    EXPECT_EQ(ane.transformerOut, "transformer_out");
    EXPECT_TRUE(PocketTtsLayerKeys::aneKeys(0, Kind::cond).vCacheKeys.has_value());
}

// The cache outputs of the conditioning and generation bundles are found by shape, whatever
// order the bundles declare them in; a pack of another depth fails with the counts.
TEST(PocketTtsLayerKeysTest, DiscoveryFindsOutputsByShape) {
    testsupport::ScratchFolder folder;
    PocketTtsTestBundles::writeCondPrefill(folder / "cond.mlmodelc", false);
    PocketTtsTestBundles::writeFlowlmStep(folder / "step.mlmodelc", false, 40);
    // Discovery returns the cache outputs ordered by trailing number, whatever order the bundle
    // declares them in.
    const auto cond = PocketTtsLayerKeys::discover(*load(folder / "cond.mlmodelc"), Kind::cond, 6, "cond_prefill");
    EXPECT_EQ(cond.cacheKeys, (std::vector<std::string>{"new_cache_1_out", "new_cache_3_out", "new_cache_5_out", "new_cache_7_out",
                                                        "new_cache_9_out", "new_cache_11_out"}));
    EXPECT_EQ(cond.positionKeys.front(), "prefill_position_0");
    // Conditioning has no transformer output. The generation step's output and end-of-speech logit
    // are both found by shape.
    EXPECT_FALSE(cond.transformerOut.has_value());
    const auto step = PocketTtsLayerKeys::discover(*load(folder / "step.mlmodelc"), Kind::flowlm, 6, "flowlm_step");
    EXPECT_EQ(step.transformerOut, "var_1042");
    EXPECT_EQ(step.eosLogit, "var_1051");
    try {
        // Asking for 24 layers from a 6-layer bundle throws DiscoveryError with both counts.
        PocketTtsLayerKeys::discover(*load(folder / "cond.mlmodelc"), Kind::cond, 24, "cond_prefill");
        ADD_FAILURE();
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        EXPECT_STREQ(error.what(), "PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, found 6");
    }
}

// The decoder's state outputs are matched by shape in canonical order, the lowest trailing
// number first; its initial state comes from the pack, a mis-sized file standing for zeros.
TEST(PocketTtsMimiDecoderTest, StatesMatchByShapeAndStartFromThePack) {
    testsupport::ScratchFolder folder;
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "fp16 audio" : "fp32 audio");
        const auto bundle = folder / (half ? "half.mlmodelc" : "full.mlmodelc");
        PocketTtsTestBundles::writeMimiDecoder(bundle, half);
        const auto model = load(bundle);
        const auto keys = PocketTtsMimiKeys::discover(*model);
        EXPECT_EQ(keys.audioOutput, "audio");
        // Each pair is a state input name and the output that feeds it back, ordered by the
        // outputs' trailing numbers 3, 7, 12.
        EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{
                                         {"attn0_offset", "var_3"}, {"res0_conv0_prev", "var_7"}, {"res0_conv1_prev", "var_12"}}));
        PocketTtsTestBundles::writeConstants(folder.path());
        auto state = PocketTtsSynthesizer::loadMimiInitialState(folder.path(), keys);
        std::vector<float> latent(40, 0.0f);
        latent[0] = 0.5f;
        latent[32] = 9.0f;
        const auto first = PocketTtsSynthesizer::runMimiDecoder(latent, state, *model, keys);
        // The same latent decoded twice gives outputs 1.0 apart, so runMimiDecoder updates state
        // in place for the next call.
        const auto second = PocketTtsSynthesizer::runMimiDecoder(latent, state, *model, keys);
        EXPECT_EQ(first[0], 100.5f);
        EXPECT_EQ(first[32], 100.5f);
        EXPECT_EQ(first[1], 100.0f);
        EXPECT_EQ(second[0], 101.5f);
        // A 5-byte file where 4 bytes are expected is logged on stderr (descriptor 2), and that
        // state starts as zeros.
        std::ofstream(folder / "constants_bin" / "mimi_init_state" / "attn0_offset.bin", std::ios::binary) << "12345";
        const std::string log = testsupport::captureDescriptor(2, [&] { state = PocketTtsSynthesizer::loadMimiInitialState(folder.path(), keys); });
        EXPECT_NE(log.find("Mimi initial state attn0_offset.bin holds 5 bytes, expected 4; using zeros"), std::string::npos) << log;
        EXPECT_EQ(PocketTtsSynthesizer::runMimiDecoder(latent, state, *model, keys)[1], 0.0f);
        // A state file of the wrong size is judged by its size alone: a 256 MB one is never read.
        fs::resize_file(folder / "constants_bin" / "mimi_init_state" / "attn0_offset.bin", 256u << 20);
        const uint64_t allocated = testsupport::bytesAllocatedOnThisThread();
        const std::string bigLog = testsupport::captureDescriptor(2, [&] { state = PocketTtsSynthesizer::loadMimiInitialState(folder.path(), keys); });
        EXPECT_LT(testsupport::bytesAllocatedOnThisThread() - allocated, 1u << 20);
        EXPECT_NE(bigLog.find("holds 268435456 bytes, expected 4; using zeros"), std::string::npos) << bigLog;
        // A 31-float latent is refused with PocketTTSError.
        EXPECT_THROW(PocketTtsSynthesizer::runMimiDecoder(std::vector<float>(31), state, *model, keys), PocketTTSError);
    }
}

// The flow decoder's NaN start sequence reaches the model intact and is read there as bos_emb:
// the runtime carries NaN through not_equal and select.
TEST(PocketTtsKVCacheTest, NaNStartSequenceReadsAsTheBosEmbedding) {
    testsupport::ScratchFolder folder;
    PocketTtsTestBundles::writeFlowlmStep(folder / "step.mlmodelc", false, 40);
    const auto model = load(folder / "step.mlmodelc");
    const auto keys = PocketTtsLayerKeys::discover(*model, Kind::flowlm, 6, "flowlm_step");
    auto state = PocketTtsSynthesizer::emptyKVCacheState(6, false);
    const auto bos = PocketTtsSynthesizer::createBosEmbedding(std::vector<float>(32, 0.25f));
    // The NaN sequence goes in with the bos embedding of 0.25s, and the toy model outputs that
    // 0.25.
    const auto result = PocketTtsSynthesizer::runFlowLMStep(PocketTtsSynthesizer::createNaNSequence(), bos, state, *model, keys);
    EXPECT_EQ(result.transformerOut->floatValue(0), 0.25f);
    EXPECT_EQ(result.eosLogit, -43.5f);
    EXPECT_EQ(state.position(), 1);
    // The step wrote its row at position 0 of every layer's key half, leaving the values alone.
    EXPECT_EQ(state.caches[5]->floatValue(1023), 0.25f);
    EXPECT_EQ(state.caches[5]->floatValue(1024), 0.0f);
}

// Each step writes every layer's cache back into the state's own arrays, with the values of a
// plain prediction whose outputs come back in fresh arrays, in both cache layouts.
TEST(PocketTtsKVCacheTest, StepsWriteTheCachesBackIntoTheStatesOwnArrays) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "separate caches" : "combined caches");
        testsupport::ScratchFolder folder;
        PocketTtsTestBundles::writeFlowlmStep(folder / "step.mlmodelc", split, 40);
        const auto model = load(folder / "step.mlmodelc");
        // The split layout uses the fixed ANE names, while the combined layout discovers its keys
        // from the bundle.
        const auto keys = split ? PocketTtsLayerKeys::aneKeys(6, Kind::flowlm) : PocketTtsLayerKeys::discover(*model, Kind::flowlm, 6, "flowlm_step");
        auto state = PocketTtsSynthesizer::emptyKVCacheState(6, split);
        auto plain = PocketTtsSynthesizer::emptyKVCacheState(6, split);
        // Collects the key (or combined) caches and then any value caches, in a fixed order, so
        // the two states can be compared array by array.
        const auto arrays = [](const PocketTtsSynthesizer::KVCacheState& s) {
            auto all = s.caches;
            if (s.vCaches) all.insert(all.end(), s.vCaches->begin(), s.vCaches->end());
            return all;
        };
        // The array pointers are taken before any step, so the checks below can show that steps
        // reuse these arrays.
        const auto own = arrays(state);
        const auto bos = PocketTtsSynthesizer::createBosEmbedding(std::vector<float>(32, 0.25f));
        for (int step = 0; step < 3; ++step) {
            const auto sequence = PocketTtsSynthesizer::createSequenceFromLatent(std::vector<float>(32, 0.5f + static_cast<float>(step)));
            PocketTtsSynthesizer::runFlowLMStep(sequence, bos, state, *model, keys);
            // The reference path builds the inputs by hand, predicts, and extracts the outputs
            // into the plain state. bos_emb is an input only in the combined layout.
            PocketTtsSynthesizer::FeatureMap inputs{{"sequence", coreml::MLFeatureValue::multiArray(sequence)}};
            if (!split) inputs["bos_emb"] = coreml::MLFeatureValue::multiArray(bos);
            PocketTtsSynthesizer::addCacheInputs(inputs, plain, 6);
            PocketTtsSynthesizer::extractCacheOutputs(*model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs))), plain, keys, "plain");
        }
        EXPECT_EQ(state.position(), 3);
        const auto stepped = arrays(state), expected = arrays(plain);
        for (std::size_t k = 0; k < own.size(); ++k) {
            // Pointer equality shows runFlowLMStep wrote into the state's own arrays. Equal
            // contents show it computed the same values as the plain path.
            EXPECT_EQ(stepped[k], own[k]) << "array " << k;
            EXPECT_EQ(stepped[k]->toFloatVector(), expected[k]->toFloatVector()) << "array " << k;
        }
    }
}

// Seeding a cache from a voice snapshot places the value rows at the value half, checks the
// snapshot against the model, and a clone shares nothing with its source.
TEST(PocketTtsKVCacheTest, SnapshotsSeedAndCloneCaches) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 2;
    for (int i = 0; i < 6; ++i) {
        // 4096 floats is 2 halves × 2 positions × 1024. Each value equals its index, so where it
        // lands shows where it was copied.
        std::vector<float> cache(4096);
        for (std::size_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<float>(k);
        snapshot.layers.push_back({cache, 7});
    }
    const auto combined = PocketTtsSynthesizer::kvCacheStateFromSnapshot(snapshot, 6, false);
    // The key rows 0–2047 are copied to the start. Index 2048 is position 2, left at zero. The
    // value half starts at 524288 = 512 positions × 1024 and holds the snapshot's float 2048.
    EXPECT_EQ(combined.caches[0]->floatValue(2047), 2047.0f);
    EXPECT_EQ(combined.caches[0]->floatValue(2048), 0.0f);
    EXPECT_EQ(combined.caches[0]->floatValue(524288), 2048.0f);
    EXPECT_EQ(combined.position(), 7);
    const auto split = PocketTtsSynthesizer::kvCacheStateFromSnapshot(snapshot, 6, true);
    EXPECT_EQ((*split.vCaches)[3]->floatValue(0), 2048.0f);
    // Writing to the clone must not change the source, so the clone copies every array.
    const auto copy = PocketTtsSynthesizer::cloneKVCacheState(combined);
    copy.caches[0]->setFloatValue(0, -1.0f);
    EXPECT_EQ(combined.caches[0]->floatValue(0), 0.0f);
    // A 6-layer snapshot is refused for a 24-layer model; a 513-position snapshot is refused for a
    // 512-position cache.
    EXPECT_THROW(PocketTtsSynthesizer::kvCacheStateFromSnapshot(snapshot, 24, false), PocketTTSError);
    snapshot.cacheSeqLen = 513;
    EXPECT_THROW(PocketTtsSynthesizer::kvCacheStateFromSnapshot(snapshot, 6, false), PocketTTSError);
    // A snapshot of no positions (empty layer caches) seeds an empty cache at its offset.
    PocketTtsVoiceCacheSnapshot empty;
    for (int i = 0; i < 6; ++i) empty.layers.push_back({{}, 3});
    const auto seeded = PocketTtsSynthesizer::kvCacheStateFromSnapshot(empty, 6, true);
    EXPECT_EQ(seeded.position(), 3);
    EXPECT_EQ(seeded.caches[0]->floatValue(0), 0.0f);
}

// The state engine runs the bundle's "prefill" on the state its "generate" made, converts voices
// to fp16 with rounding to nearest even, and refuses conditioning past the cache.
TEST(PocketTtsStateEngineTest, PrefillAndSnapshotsRunOnTheGenerateState) {
    testsupport::ScratchFolder folder;
    const auto bundle = folder / Names::pocketStateFile;
    PocketTtsTestBundles::writePocketState(bundle, 40);
    PocketTtsStateEngine engine({load(bundle, "prefill"), load(bundle, "generate")}, 6);
    engine.resetToZero();
    const auto zero = engine.captureSnapshot();
    EXPECT_EQ(zero.position, 0.0f);
    // 524288 fp16 zeros is 512 positions × 1024 per layer.
    EXPECT_EQ(zero.kBuffers[0], std::vector<uint16_t>(524288, 0));
    std::vector<float> rows(300 * 1024, 1.0f);
    engine.prefill(rows, 300);
    EXPECT_EQ(engine.position(), 300.0f);
    const auto filled = engine.captureSnapshot();
    // 0x3c00 is fp16 1.0. Rows 0–299 are filled, and row 300 is still zero.
    EXPECT_EQ(filled.kBuffers[5][299 * 1024], 0x3c00);
    EXPECT_EQ(filled.kBuffers[5][300 * 1024], 0);
    // 300 + 213 = 513 positions would pass the 512 the cache holds, so the prefill is refused
    // before it runs and the position stays at 300.
    EXPECT_THROW(engine.prefill(std::vector<float>(213 * 1024), 213), PocketTTSError);
    EXPECT_EQ(engine.position(), 300.0f);
    engine.reset(zero);
    EXPECT_EQ(engine.captureSnapshot().kBuffers[5][0], 0);
    const auto frame = engine.generateFrame(std::vector<float>(32, 0.25f), std::vector<float>(32, 1.0f));
    EXPECT_EQ(frame.latent[0], 0.5f * 0.25f + 1.0f);
    EXPECT_EQ(frame.eosLogit, -43.5f);
    EXPECT_EQ(engine.position(), 1.0f);

    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 1;
    for (int i = 0; i < 6; ++i) {
        // 1 + 2^-11 lies halfway between fp16 1.0 and 1 + 2^-10 and rounds to the even 0x3c00. 1 +
        // 3·2^-11 lies halfway between 0x3c01 and 0x3c02 and rounds to the even 0x3c02.
        std::vector<float> cache(2048, 1.0f + 0x1p-11f);
        cache[1] = 1.0f + 3 * 0x1p-11f;
        voice.layers.push_back({cache, 9});
    }
    const auto converted = PocketTtsStateEngine::fp16Snapshot(voice, 6);
    EXPECT_EQ(converted.kBuffers[0][0], 0x3c00);  // a tie rounds to the even 1.0
    EXPECT_EQ(converted.kBuffers[0][1], 0x3c02);
    EXPECT_EQ(converted.vBuffers[0][0], 0x3c00);
    // With one cached position, row 1 of the key buffer is zero; the position comes from the
    // layers' offset of 9.
    EXPECT_EQ(converted.kBuffers[0][1024], 0);
    EXPECT_EQ(converted.position, 9.0f);
    EXPECT_THROW(PocketTtsStateEngine::fp16Snapshot(voice, 24), PocketTTSError);
    // The row-major strides of a 2×3 array are {3, 1}; a row stride of 4 means padding. An empty
    // shape counts as contiguous.
    EXPECT_TRUE(PocketTtsStateEngine::isContiguous({2, 3}, {3, 1}));
    EXPECT_FALSE(PocketTtsStateEngine::isContiguous({2, 3}, {4, 1}));
    EXPECT_TRUE(PocketTtsStateEngine::isContiguous({}, {}));
}

// A stateful bundle whose functions declare one layer's buffers of another type or size: the
// engine refuses them by name before touching them.
TEST(PocketTtsStateEngineTest, BuffersOfAnotherTypeOrSizeAreRefused) {
    const struct {
        mlbundle::ValueType buffer;
        PocketTtsStateEngine::StateError::Case expected;
    } cases[] = {
        {{"fp32", {1, 512, 16, 64}}, PocketTtsStateEngine::StateError::Case::unsupportedStateLayout},
        {{"fp16", {1, 256, 16, 64}}, PocketTtsStateEngine::StateError::Case::stateBufferMismatch},
    };
    testsupport::ScratchFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer.dataType + " of " + std::to_string(c.buffer.shape[1]));
        const auto bundle = folder / (c.buffer.dataType + std::to_string(c.buffer.shape[1]) + ".mlmodelc");
        testsupport::ToyProgram p;
        for (const char* function : {"prefill", "generate"}) {
            // Both functions declare the same two state buffers around an identity op, so only the
            // buffers' type and size can cause a failure.
            p.builder().function(function).input("x", testsupport::fp32({1})).state("k_cache0", c.buffer).state("v_cache0", c.buffer);
            p.builder().op(testsupport::fp32({1}), "y", "identity", {{"x", "x"}}).output("y");
        }
        p.write(bundle, {});
        PocketTtsStateEngine engine({load(bundle, "prefill"), load(bundle, "generate")}, 1);
        try {
            // The buffers are checked when the engine first resets them, and the error names
            // k_cache0, the first buffer, by name.
            engine.resetToZero();
            ADD_FAILURE() << "reset";
        } catch (const PocketTtsStateEngine::StateError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_EQ(error.name(), "k_cache0");
        }
    }
}

}  // namespace
}  // namespace vocalith
