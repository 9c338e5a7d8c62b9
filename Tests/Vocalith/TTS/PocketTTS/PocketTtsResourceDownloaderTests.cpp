#include "Support/AssetDamage.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/HubErrors.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Platform/CoreML/Half.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <memory>

#include <fstream>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace Downloader = PocketTtsResourceDownloader;
using testing::TestHub;
using testsupport::PocketTtsTestBundles;

constexpr const char* remote = "Brackwater/pocket-tts-coreml";

// `call` fails with processingFailed and `message`.
void expectProcessingFailed(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
        EXPECT_EQ(error.message(), message);
    }
}

// A pack published on the test hub in the real layout, with test-written constants and voice.
class PocketTtsResourceDownloaderTest : public testing::HubFixture {
protected:
    fs::path root() const { return data / "root"; }
    fs::path repository() const { return root() / "Models" / "pocket-tts"; }
    fs::path languageRoot() const { return repository() / "v2.1" / "english"; }

    void publish(vocalith::PocketTtsModelPlacement placement) {
        const fs::path staging = data / "staging" / "v2.1" / "english";
        PocketTtsTestBundles::writeLanguagePack(staging, placement);
        fs::remove(staging / "constants_bin" / "alba.safetensors");
        hub.serveFolder(remote, data / "staging");
        hub.addFile(remote, "v2.1/english/constants_bin/alba.safetensors", PocketTtsTestBundles::safetensorsVoice(4));
        hub.addFile(remote, "v2.1/english/verify.wav", "not fetched");
        hub.addFile(remote, "v2.1/english/cond_prefill.mlpackage/Manifest.json", "not fetched");
        hub.addFile(remote, "v2.1/english/constants/old.bin", "not fetched");
    }

    std::vector<std::string> fileRequests() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.requests())
            if (request.path.find("/resolve/") != std::string::npos) paths.push_back(request.path);
        return paths;
    }
};

TEST_F(PocketTtsResourceDownloaderTest, SkipRuleDropsPackagesTheConstantsFolderAndStrayFiles) {
    const struct {
        const char* path;
        bool skipped;
    } cases[] = {
        {"v2.1/english/cond_prefill.mlpackage", true}, {"v2.1/english/cond_prefill.mlpackage/Data/x", true},
        {"v2.1/english/verify.wav", true},             {"v2.1/english/.DS_Store", true},
        {"v2.1/english/constants", true},              {"v2.1/english/constants/x.bin", true},
        {"v2.1/english/constants_bin/bos_emb.bin", false}, {"v2.1/english/mimi_decoder.mlmodelc/model.mil", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Downloader::shouldSkipAsset(c.path), c.skipped) << c.path;
}

// A fresh cache downloads the pack (int8 keeps only its own step), fetches the voice on first
// use, and a second start makes no request at all.
TEST_F(PocketTtsResourceDownloaderTest, PackDownloadsOnceAndVoicesOnDemand) {
    publish(PocketTtsModelPlacement::gpu);
    PocketTtsManager manager("alba", PocketTtsLanguage::english, root(), PocketTtsPrecision::int8);
    manager.initialize();
    EXPECT_FALSE(fs::exists(languageRoot() / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(fs::exists(languageRoot() / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(languageRoot() / "verify.wav"));
    EXPECT_FALSE(fs::exists(languageRoot() / "constants"));
    EXPECT_FALSE(fs::exists(languageRoot() / "cond_prefill.mlpackage"));
    EXPECT_FALSE(manager.synthesize("hello", std::nullopt, 0.0f, false).empty());
    EXPECT_TRUE(fs::exists(languageRoot() / "constants_bin" / "alba.safetensors"));
    hub.clearRequests();
    PocketTtsManager again("alba", PocketTtsLanguage::english, root(), PocketTtsPrecision::int8);
    again.initialize();
    EXPECT_FALSE(again.synthesize("hello", std::nullopt, 0.0f, false).empty());
    EXPECT_TRUE(hub.requests().empty());
}

// Voice and bos_before_voice fetches honour the offline switch: a voice fails with the hub
// client's offline error, the backfill is skipped with its warning and the cached pack loads.
TEST_F(PocketTtsResourceDownloaderTest, SingleFileFetchesHonourTheOfflineSwitch) {
    PocketTtsTestBundles::writeLanguagePack(languageRoot(), PocketTtsModelPlacement::gpu, {.withoutBosBeforeVoice = true});
    hub.addFile(remote, "v2.1/english/constants_bin/bos_before_voice.bin", std::string(4096, '\0'));
    hub.addFile(remote, "v2.1/english/constants_bin/emma.safetensors", PocketTtsTestBundles::safetensorsVoice(4));
    DownloadUtils::setEnforceOffline(true);
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, root(), PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu), languageRoot());
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin" / "bos_before_voice.bin"));
    EXPECT_THROW(Downloader::ensureVoice("emma", PocketTtsLanguage::english, languageRoot()), OfflineError);
    EXPECT_TRUE(hub.requests().empty());
    DownloadUtils::setEnforceOffline(false);
    Downloader::ensureModels(PocketTtsLanguage::english, root(), PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    EXPECT_EQ(fs::file_size(languageRoot() / "constants_bin" / "bos_before_voice.bin"), 4096u);
    EXPECT_EQ(Downloader::ensureVoice("../emma", PocketTtsLanguage::english, languageRoot()).cacheSnapshot->cacheSeqLen, 4);
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{TestHub::filePath(remote, "v2.1/english/constants_bin/bos_before_voice.bin"),
                                                        TestHub::filePath(remote, "v2.1/english/constants_bin/emma.safetensors")}));
    try {
        Downloader::ensureVoice("nobody", PocketTtsLanguage::english, languageRoot());
        ADD_FAILURE();
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading nobody voice prompt (english)");
    }
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin" / "nobody.safetensors"));
    EXPECT_THROW(Downloader::ensureVoice("-", PocketTtsLanguage::english, languageRoot()), PocketTTSError);
}

// The stateful bundle is not published: the download goes through, then the error names the
// bundle and where to put it; placed by hand, the pack loads without a request.
TEST_F(PocketTtsResourceDownloaderTest, StatefulBundleIsNotPublished) {
    publish(PocketTtsModelPlacement::gpu);
    try {
        Downloader::ensureModels(PocketTtsLanguage::english, root(), PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState);
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::modelNotFound);
        EXPECT_EQ(error.message().rfind("pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream.", 0), 0u);
        EXPECT_TRUE(error.message().ends_with(" at " + (languageRoot() / "pocket_state.mlmodelc").string() + "."));
    }
    PocketTtsTestBundles::writePocketState(languageRoot() / "pocket_state.mlmodelc", 40);
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, root(), PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              languageRoot());
    EXPECT_TRUE(hub.requests().empty());
}

// A real recording, decoded and resampled through the converter, becomes a voice whose frames
// are the encoder's; the voice round-trips through its file and speaks in every placement.
TEST_F(PocketTtsResourceDownloaderTest, ClonedVoiceRoundTripsThroughItsFile) {
    publish(PocketTtsModelPlacement::gpu);
    testsupport::ScratchFolder scratch;
    PocketTtsTestBundles::writeMimiEncoder(scratch / "encoder" / "mimi_encoderv2.mlmodelc");
    hub.serveFolder(remote, scratch / "encoder");
    const auto wav = scratch / "speaker.wav";
    const auto clip = scratch / "speaker.flac";
    std::vector<float> stereo;
    for (const float sample : testsupport::sineWave(220, 44100, 44100 * 3 / 2)) stereo.insert(stereo.end(), {sample, -sample / 2});
    testsupport::writeFloatWav(wav, stereo, 44100, 2);
    testsupport::transcode(wav, clip, "-c:a flac");

    PocketTtsManager manager("alba", PocketTtsLanguage::english, root());
    const auto voice = manager.cloneVoiceToFile(clip, scratch / "speaker.voice");
    const auto samples = AudioConverter(24000.0, false).resampleAudioFile(clip);
    const int frames = static_cast<int>((samples.size() + 1919) / 1920);
    ASSERT_EQ(voice.promptLength, frames);
    ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(frames) * 1024);
    EXPECT_EQ(voice.audioPrompt[1024 + 17], samples[1920 + 17]);
    const auto loaded = manager.loadClonedVoice(scratch / "speaker.voice");
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, frames);
    EXPECT_FALSE(manager.isVoiceCloningAvailable());
    manager.initialize();
    EXPECT_TRUE(manager.isVoiceCloningAvailable());
    const auto result = manager.synthesize("hello", loaded, 0.0f, false);
    EXPECT_GT(result.size(), 44u);
    // The voice conditions the cache: at temperature 0 the first frame starts at the position
    // after bos_before_voice, the voice's frames and the text's tokens.
    const auto models = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, root(), PocketTtsPrecision::fp16,
                                                              PocketTtsModelPlacement::gpu);
    models->loadIfNeeded();
    const auto text = PocketTtsSynthesizer::normalizeText("hello", false, PocketTtsLanguage::english);
    const int start = 1 + frames + static_cast<int>(models->constants().tokenizer->encode(text.text).size());
    const auto spoken = PocketTtsSynthesizer::withModelStore(
        models, [&] { return PocketTtsSynthesizer::synthesize("hello", loaded, 0.0f, 7, false, 50, PocketTtsLanguage::english); });
    const auto latent = PocketTtsTestBundles::expectedLatent(std::vector<float>(32, 0.25f), start, std::vector<float>(32, 0.0f));
    ASSERT_FALSE(spoken.samples.empty());
    EXPECT_FLOAT_EQ(spoken.samples[0], latent[0] + PocketTtsTestBundles::initialFrameCounter);

    EXPECT_THROW(PocketTtsVoiceCloner::cloneVoice(std::vector<float>(23999), *coreml::MLModel::load(scratch / "encoder" / "mimi_encoderv2.mlmodelc")),
                 PocketTTSError);
    EXPECT_THROW(manager.cloneVoice(scratch / "missing.wav"), PocketTTSError);
    fs::create_directories(scratch / "voices");
    std::ofstream(scratch / "voices" / "keep.voice") << "kept";
    EXPECT_THROW(manager.cloneVoiceToFile(clip, scratch / "voices"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(scratch / "voices" / "keep.voice"));
}

// A clip with a sample the encoder was never built for (not finite, or past ±1000) would give a
// NaN voice: refused before the encoder runs, naming the sample. Only the window counts.
TEST_F(PocketTtsResourceDownloaderTest, CloningRefusesAClipWithEnormousSamples) {
    testsupport::ScratchFolder scratch;
    PocketTtsTestBundles::writeMimiEncoder(scratch / "mimi_encoderv2.mlmodelc");
    const auto encoder = coreml::MLModel::load(scratch / "mimi_encoderv2.mlmodelc");
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* shown;  // empty: cloned
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"}, {infinity, "inf"}, {1e10f, "1e+10"}, {1e19f, "1e+19"},
                 {1e30f, "1e+30"}, {-1e30f, "-1e+30"}, {1001.0f, "1001"}, {1000.0f, ""}, {-1000.0f, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<float> clip(24000, 0.25f);
        clip[1937] = c.value;
        if (std::string(c.shown).empty()) {
            EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(clip, *encoder).audioPrompt[1024 + 17], c.value);
            continue;
        }
        expectProcessingFailed([&] { PocketTtsVoiceCloner::cloneVoice(clip, *encoder); },
                               std::string("Audio for voice cloning: sample 1937 of 24000 is ") + c.shown +
                                   "; samples must be finite and within ±1000");
    }
    std::vector<float> longer(PocketTtsVoiceCloner::encoderInputSamples + 10, 0.25f);
    longer.back() = 1e30f;
    EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(longer, *encoder).promptLength, 125);
}

// However the encoder lays its output out (padded rows, columns first, a wider frame, a trailing
// axis) and in either float width, the conditioning is element [0, f, j, 0] of every frame.
TEST_F(PocketTtsResourceDownloaderTest, ConditioningIsReadThroughTheOutputsLayout) {
    constexpr int64_t frames = 3;
    constexpr int64_t width = 4;
    const struct {
        const char* label;
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
    } layouts[] = {
        {"dense", {1, 5, width}, {20, width, 1}},
        {"padded rows", {1, 5, width}, {40, 8, 1}},
        {"columns first", {1, 5, width}, {20, 1, 5}},
        {"wider frame", {1, 5, 6}, {30, 6, 1}},
        {"trailing axis", {1, 5, width, 2}, {40, 8, 2, 1}},
    };
    for (const auto type : {coreml::MLMultiArrayDataType::float32, coreml::MLMultiArrayDataType::float16}) {
        for (const auto& layout : layouts) {
            SCOPED_TRACE(std::string(layout.label) + " " + coreml::dataTypeName(type));
            // Every slot a value the reading must not take, then element [0, f, j, 0] its own.
            std::vector<float> wide(200, -7.0f);
            std::vector<uint16_t> half(200, coreml::floatToHalf(-7.0f));
            for (int64_t f = 0; f < layout.shape[1]; ++f) {
                for (int64_t j = 0; j < layout.shape[2]; ++j) {
                    const auto offset = static_cast<std::size_t>(f * layout.strides[1] + j * layout.strides[2]);
                    wide[offset] = static_cast<float>(f * 100 + j);
                    half[offset] = coreml::floatToHalf(wide[offset]);
                }
            }
            void* memory = type == coreml::MLMultiArrayDataType::float32 ? static_cast<void*>(wide.data()) : static_cast<void*>(half.data());
            const auto array = coreml::MLMultiArray::make(layout.shape, type, layout.strides, memory, {});
            std::vector<float> expected;
            for (int64_t f = 0; f < frames; ++f)
                for (int64_t j = 0; j < width; ++j) expected.push_back(static_cast<float>(f * 100 + j));
            EXPECT_EQ(PocketTtsVoiceCloner::extractConditioning(*array, frames, width), expected);
        }
    }
}

// An encoder output of `shape` in `type`, dense or with every frame padded by 16 slots, whose
// element [0, f, j, 0, …] holds (7 f + j) mod 2048 (exact in either float width) and every other
// slot -7.
coreml::MLMultiArrayPtr encoderOutput(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType type, bool padded) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size() - 1; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1] + (padded && i == 1 ? 16 : 0);
    const auto slots = static_cast<std::size_t>(std::max<int64_t>(strides[0] * shape[0], 1));
    auto wide = std::make_shared<std::vector<float>>(slots, -7.0f);
    const bool holdsFrames = std::ranges::all_of(shape, [](int64_t d) { return d > 0; });
    for (int64_t f = 0; holdsFrames && f < shape[1]; ++f)
        for (int64_t j = 0; j < shape[2]; ++j)
            (*wide)[static_cast<std::size_t>(f * strides[1] + j * strides[2])] = static_cast<float>((7 * f + j) % 2048);
    if (type == coreml::MLMultiArrayDataType::float32) return coreml::MLMultiArray::make(shape, type, strides, wide->data(), [wide](void*) {});
    auto half = std::make_shared<std::vector<uint16_t>>(slots);
    coreml::floatToHalf(wide->data(), half->data(), slots);
    return coreml::MLMultiArray::make(shape, type, strides, half->data(), [half](void*) {});
}

// An output that holds fewer values than the frames asked for (an empty batch or trailing axis,
// fewer frames, narrower ones) is refused in either float width and layout before anything is
// read; an output that holds them gives them.
TEST_F(PocketTtsResourceDownloaderTest, AnEncoderOutputShortOfTheFramesAskedIsRefused) {
    const struct {
        std::vector<int64_t> shape;
        int64_t frames;
        int64_t width;
        bool refused;
    } cases[] = {
        {{0, 125, 1024}, 13, 1024, true},    {{1, 125, 1024, 0}, 13, 1024, true}, {{1, 2, 1024}, 3, 1024, true},
        {{1, 2, 1024}, 2, 1025, true},       {{1, 125, 1024}, 13, 1024, false},   {{1, 13, 1024}, 13, 1024, false},
        {{0, 125, 1024}, 0, 1024, false},
    };
    for (const auto type : {coreml::MLMultiArrayDataType::float32, coreml::MLMultiArrayDataType::float16}) {
        for (const bool padded : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c.shape) + " asked " + std::to_string(c.frames) + "x" + std::to_string(c.width) + " " +
                             coreml::dataTypeName(type) + (padded ? " padded" : " dense"));
                const auto array = encoderOutput(c.shape, type, padded);
                if (!c.refused) {
                    std::vector<float> expected;
                    for (int64_t f = 0; f < c.frames; ++f)
                        for (int64_t j = 0; j < c.width; ++j) expected.push_back(static_cast<float>((7 * f + j) % 2048));
                    EXPECT_EQ(PocketTtsVoiceCloner::extractConditioning(*array, c.frames, c.width), expected);
                    continue;
                }
                expectProcessingFailed([&] { PocketTtsVoiceCloner::extractConditioning(*array, c.frames, c.width); },
                                       "Conditioning of " + std::to_string(array->count()) + " values holds no " +
                                           std::to_string(c.frames) + " frames of width " + std::to_string(c.width));
            }
        }
    }
    // The same through an encoder: one whose batch is empty leaves the clip no frame to clone.
    const struct {
        int batch;
        bool half;
    } encoders[] = {{0, false}, {0, true}, {1, true}};
    for (const auto& e : encoders) {
        SCOPED_TRACE(std::to_string(e.batch) + (e.half ? " fp16" : " fp32"));
        const fs::path bundle = data / ("encoder" + std::to_string(e.batch) + (e.half ? "h" : "")) / "mimi_encoderv2.mlmodelc";
        PocketTtsTestBundles::writeMimiEncoder(bundle, e.batch, e.half);
        const auto encoder = coreml::MLModel::load(bundle);
        const std::vector<float> clip(24000, 0.25f);
        if (e.batch == 1) {
            // Frame f is samples f × 1920 on of the clip, padded with silence past its end.
            std::vector<float> expected;
            for (int f = 0; f < 13; ++f)
                for (int j = 0; j < 1024; ++j) expected.push_back(f * 1920 + j < 24000 ? 0.25f : 0.0f);
            EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(clip, *encoder).audioPrompt, expected);
            continue;
        }
        expectProcessingFailed([&] { PocketTtsVoiceCloner::cloneVoice(clip, *encoder); },
                               "Conditioning of 0 values holds no 13 frames of width 1024");
    }
}

// The voice encoder still downloading holds up no synthesis: isAvailable() answers and a
// synthesis with the cached voice finishes meanwhile.
TEST_F(PocketTtsResourceDownloaderTest, AnEncoderDownloadHoldsUpNoSynthesis) {
    publish(PocketTtsModelPlacement::gpu);
    PocketTtsTestBundles::writeMimiEncoder(data / "encoder" / "mimi_encoderv2.mlmodelc");
    hub.serveFolder(remote, data / "encoder");
    PocketTtsManager manager("alba", PocketTtsLanguage::english, root());
    manager.initialize();
    const auto expected = manager.synthesize("hello", std::nullopt, 0.0f, false);
    const auto gate = std::make_shared<TestHub::Gate>();
    hub.injectFault(TestHub::listingPath(remote, "mimi_encoderv2.mlmodelc"), TestHub::Fault::held(gate));
    auto cloning = std::async(std::launch::async, [&] { return manager.cloneVoice(std::vector<float>(24000, 0.25f)); });
    ASSERT_TRUE(gate->waitUntilReached());
    auto meanwhile = std::async(std::launch::async, [&] {
        const bool available = manager.isAvailable();
        return std::pair{available, manager.synthesize("hello", std::nullopt, 0.0f, false)};
    });
    const bool finished = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate->open();
    ASSERT_TRUE(finished) << "a synthesis waited for the encoder's download";
    const auto [available, audio] = meanwhile.get();
    EXPECT_TRUE(available);
    EXPECT_EQ(audio, expected);
    EXPECT_EQ(cloning.get().promptLength, 13);
}

TEST_F(PocketTtsResourceDownloaderTest, VoiceFilesHoldWholeFramesUpToTheWindow) {
    const struct {
        std::size_t bytes;
        int frames;  // 0: refused
    } cases[] = {{0, 0}, {4096, 1}, {4099, 1}, {4100, 0}, {512000, 125}, {516096, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto file = data / "voice.bin";
        std::ofstream(file, std::ios::binary) << std::string(c.bytes, '\0');
        if (c.frames == 0) {
            EXPECT_THROW(PocketTtsVoiceCloner::loadVoice(file), PocketTTSError);
        } else {
            EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file).promptLength, c.frames);
        }
    }
    // An encoder output of no frames gives no conditioning.
    const auto noFrames = coreml::MLMultiArray::make({1, 0, 1024}, coreml::MLMultiArrayDataType::float32);
    EXPECT_TRUE(PocketTtsVoiceCloner::extractConditioning(*noFrames, 0, 1024).empty());
}

// A damaged voice, tokenizer or bundle in the cache is fetched again, alone and once, and the
// next synthesis speaks as before; a hub serving the same damage gives the load's error, again
// on the next try; offline, nothing is fetched.
TEST_F(PocketTtsResourceDownloaderTest, ADamagedAssetIsFetchedAgainOnce) {
    using testsupport::AssetDamage;
    const struct {
        const char* label;
        std::string asset;  // below the language root
        AssetDamage damage;
        std::string error;  // part of the error when the hub serves the damage too
    } cases[] = {
        {"empty voice", "constants_bin/alba.safetensors", AssetDamage::empty, "alba"},
        {"truncated voice", "constants_bin/alba.safetensors", AssetDamage::truncated, "alba"},
        {"empty tokenizer", "constants_bin/tokenizer.model", AssetDamage::empty, "tokenizer"},
        {"truncated tokenizer", "constants_bin/tokenizer.model", AssetDamage::truncated, "tokenizer"},
        {"step without weights", "flowlm_stepv2.mlmodelc", AssetDamage::weightsGone, "flowlm_stepv2.mlmodelc"},
    };
    publish(PocketTtsModelPlacement::gpu);
    const auto speak = [](const fs::path& cacheRoot) {
        // The int8 step is the test pack's bundle with weights.
        PocketTtsManager manager("alba", PocketTtsLanguage::english, cacheRoot, PocketTtsPrecision::int8);
        manager.initialize();
        return manager.synthesize("hello", std::nullopt, 0.0f, false);
    };
    const std::vector<uint8_t> expected = speak(root());
    const fs::path good = data / "good";
    testsupport::copyFolder(repository(), good);
    int round = 0;
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.label);
        const fs::path cacheRoot = data / ("cache" + std::to_string(++round));
        const fs::path pack = cacheRoot / "Models" / "pocket-tts" / "v2.1" / "english";
        testsupport::copyFolder(good, cacheRoot / "Models" / "pocket-tts");
        testsupport::damageAsset(pack / damage.asset, damage.damage);
        hub.clearRequests();
        EXPECT_EQ(speak(cacheRoot), expected);
        const std::string damagedPath = TestHub::filePath(remote, "v2.1/english/" + damage.asset);
        expectOnlyFetchedBelow(damagedPath);

        const size_t fetches = fetchesFromDamagedHub(
            remote, good, "v2.1/english/" + damage.asset, damage.damage,
            [&] {
                testsupport::damageAsset(pack / damage.asset, damage.damage);
                expectEachLoadFails<std::exception>(2, [&] { speak(cacheRoot); }, [&](const std::exception& error) {
                    EXPECT_NE(std::string(error.what()).find(damage.error), std::string::npos) << error.what();
                });
            },
            [&](const std::string& path) { return path.rfind(damagedPath, 0) == 0; });
        EXPECT_LE(fetches, 4u * (damage.damage == AssetDamage::weightsGone ? 4 : 1));

        expectOfflineLoadFetchesNothing([&] { speak(cacheRoot); });
    }
}

// A bundle that loads but does not serve (a conditioning model of the other cache layout, whose
// layer keys are not found; a Mimi decoder without its audio output) or a Mimi encoder whose
// program is noise is fetched again, alone and once, and the next start speaks and clones as
// before, asking the hub for nothing after. A hub serving the same bundle gives the load's
// error, again on the next start; offline, the error stands and nothing is deleted.
TEST_F(PocketTtsResourceDownloaderTest, ABundleThatDoesNotServeIsFetchedAgainOnce) {
    const struct {
        const char* label;
        std::string bundle;  // below the repository folder
        std::function<void(const fs::path&)> damage;
        std::string error;  // part of the load's error
    } cases[] = {
        {"conditioning of the other cache layout", "v2.1/english/cond_prefill.mlmodelc",
         [](const fs::path& bundle) {
             fs::remove_all(bundle);
             PocketTtsTestBundles::writeCondPrefill(bundle, true);
         },
         "layer-key discovery on cond_prefill"},
        {"Mimi decoder without its audio output", "v2.1/english/mimi_decoder.mlmodelc",
         [](const fs::path& bundle) {
             fs::remove_all(bundle);
             PocketTtsTestBundles::writeFlowDecoder(bundle);
         },
         "audio output"},
        {"Mimi encoder whose program is noise", "mimi_encoderv2.mlmodelc",
         [](const fs::path& bundle) { testsupport::damageAsset(bundle / "model.mil", testsupport::AssetDamage::garbled); },
         "mimi_encoderv2.mlmodelc"},
    };
    publish(PocketTtsModelPlacement::gpu);
    PocketTtsTestBundles::writeMimiEncoder(data / "encoder" / "mimi_encoderv2.mlmodelc");
    hub.serveFolder(remote, data / "encoder");
    const auto speak = [](const fs::path& cacheRoot) {
        PocketTtsManager manager("alba", PocketTtsLanguage::english, cacheRoot);
        manager.initialize();
        return std::pair{manager.synthesize("hello", std::nullopt, 0.0f, false),
                         manager.cloneVoice(std::vector<float>(24000, 0.25f)).audioPrompt};
    };
    const auto expected = speak(root());
    const fs::path good = data / "good";
    testsupport::copyFolder(repository(), good);
    int round = 0;
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.label);
        const fs::path cacheRoot = data / ("cache" + std::to_string(++round));
        const fs::path cached = cacheRoot / "Models" / "pocket-tts";
        testsupport::copyFolder(good, cached);
        damage.damage(cached / damage.bundle);
        hub.clearRequests();
        EXPECT_EQ(speak(cacheRoot), expected);
        const std::string bundlePath = TestHub::filePath(remote, damage.bundle + "/");
        EXPECT_EQ(hub.requestCount(bundlePath + "model.mil"), 1u);
        expectOnlyFetchedBelow(bundlePath);
        hub.clearRequests();
        EXPECT_EQ(speak(cacheRoot), expected);
        EXPECT_TRUE(hub.requests().empty());

        const size_t fetches = fetchesFromDamagedHub(
            remote, good, damage.bundle, damage.damage,
            [&] {
                damage.damage(cached / damage.bundle);
                expectEachLoadFails<std::exception>(2, [&] { speak(cacheRoot); }, [&](const std::exception& error) {
                    EXPECT_NE(std::string(error.what()).find(damage.error), std::string::npos) << error.what();
                });
            },
            [&](const std::string& path) { return path == bundlePath + "model.mil"; });
        EXPECT_EQ(fetches, 2u);

        const std::string program = readAll(cached / damage.bundle / "model.mil");
        expectOfflineLoadFetchesNothing([&] { speak(cacheRoot); });
        EXPECT_EQ(readAll(cached / damage.bundle / "model.mil"), program);
    }
}

}  // namespace
}  // namespace vocalith
