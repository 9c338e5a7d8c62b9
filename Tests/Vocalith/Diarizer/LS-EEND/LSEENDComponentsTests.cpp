/*
 * Unit tests for the LS-EEND front end's parts, each run against a small generated model bundle or
 * the test config JSON. The metadata tests parse that config, derive sizes from it, and check that
 * bad or oversized descriptions are refused. The state test checks copy and reset. The chunk-queue
 * test follows samples through overlapping chunks. The model tests run predictions and watch the
 * recurrent state and warm-up frames. The hub test loads through a served folder and then a local
 * cache, and the feature-provider test walks chunks, snapshots, rollback and draining.
 */
#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/HubFixture.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Diarizer/LS-EEND/StreamingChunkQueue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <numeric>

namespace {

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::StreamingDiarizerTestBundles;
using Variant = StreamingDiarizerTestBundles::LSEENDVariant;
namespace fs = std::filesystem;

// Parses the test config afresh on each call, so a test may change its copy's fields without
// affecting other tests.
LSEENDMetadata metadata() { return LSEENDMetadata::fromJSON(StreamingDiarizerTestBundles::lseendConfig()); }

// Returns the test config with one key changed, so fromJSON can be fed a single bad field at a
// time; a JSON null value (such as nullptr) removes the key instead.
std::string configWith(const std::string& key, const nlohmann::json& value) {
    auto json = nlohmann::json::parse(StreamingDiarizerTestBundles::lseendConfig());
    if (value.is_null()) {
        json.erase(key);
    } else {
        json[key] = value;
    }
    return json.dump();
}

TEST(LSEENDMetadataTest, DerivedSizesAndDecoding) {
    auto m = metadata();
    // The first count uses the test config's own chunk and context sizes; the second sets them
    // directly, so a change to the frame formula fails here.
    EXPECT_EQ(m.melFrames(), 4 * 10 + 2 * 9 + 1);
    m.chunkSize = 10;
    m.contextSize = 7;
    EXPECT_EQ(m.melFrames(), 105);
    // The window length is rounded up to a power of two for the FFT size: 400 gives 512, while
    // 256, 512 and 1 stay as they are, and 0 stays 0.
    for (const auto& [window, fft] : {std::pair{400, 512}, {256, 256}, {512, 512}, {1, 1}, {0, 0}}) {
        m.winLength = window;
        EXPECT_EQ(m.nFFT(), fft);
    }
    m.nUnits = 256;
    m.nHeads = 4;
    // 256 units split over 4 heads gives 64 per head.
    EXPECT_EQ(m.headDim(), 64);
    m.encNLayers = 4;
    // The state tensors take their shapes from the derived sizes: 4 layers, batch 1, 4 heads, and
    // a 64 × 64 block per head.
    EXPECT_EQ(LSEENDState(m).encRetKv()->shape(), (std::vector<int64_t>{4, 1, 4, 64, 64}));

    // Unknown keys are ignored and the other fields still come through.
    EXPECT_EQ(LSEENDMetadata::fromJSON(configWith("unknown_key", 3)).convKernelSize, 3);
    // A missing required key, or one of the wrong JSON type, surfaces as the JSON library's
    // exception, not as an LSEENDError.
    EXPECT_THROW(LSEENDMetadata::fromJSON(configWith("conv_kernel_size", nullptr)), nlohmann::json::exception);
    EXPECT_THROW(LSEENDMetadata::fromJSON(configWith("n_mels", "many")), nlohmann::json::exception);
    // fromJSON also accepts the field names that toJSON writes, so metadata survives a round trip.
    EXPECT_EQ(LSEENDMetadata::fromJSON(metadata().toJSON()).nMels, 32) << "field names are keys too";
}

TEST(LSEENDMetadataTest, DescriptionsWithoutValidShapesAreRefused) {
    // Each pair breaks a single dimension of an otherwise valid config, and each must end in
    // initializationFailed with "no valid shapes" in the message.
    for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"n_heads", 0}, {"n_units", 5}, {"chunk_size", -1}, {"max_speakers", 0}, {"hop_length", 400},
             {"conv_delay", -2}, {"n_mels", 1 << 30}, {"frame_duration_seconds", 0}}) {
        SCOPED_TRACE(key);
        try {
            LSEENDMetadata::fromJSON(configWith(key, value)).validate();
            ADD_FAILURE() << "accepted";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.errorCase(), LSEENDError::Case::initializationFailed);
            EXPECT_NE(std::string(error.what()).find("no valid shapes"), std::string::npos) << error.what();
        }
    }
    // Dimensions each in range whose state tensors overflow 64 bits (dec_kv: 4 × 2^20 × 1 × 2^20
    // × 2^20 values) or would take gigabytes: refused before anything is allocated.
    auto json = nlohmann::json::parse(StreamingDiarizerTestBundles::lseendConfig());
    json["dec_n_layers"] = 4;
    json["max_nspks"] = 1 << 20;
    json["n_heads"] = 1;
    // With 2^20 units the enc_kv state is too large; with 32 units and 2^20 speakers it is dec_kv.
    // The message must name whichever state it is.
    for (const auto& [units, state] : {std::pair{1 << 20, "enc_kv"}, {32, "dec_kv"}}) {
        json["n_units"] = units;
        try {
            LSEENDMetadata::fromJSON(json.dump()).validate();
            ADD_FAILURE() << "accepted " << units << " units";
        } catch (const LSEENDError& error) {
            EXPECT_NE(std::string(error.what()).find(std::string("state ") + state + " holds more than"), std::string::npos) << error.what();
        }
    }
    // The unchanged config passes, so each refusal above comes from the one key that was changed.
    EXPECT_NO_THROW(metadata().validate());
}

TEST(LSEENDStateTest, ResetKeepsTheArraysAndCopiesAreIndependent) {
    LSEENDState state(metadata());
    state.encRetScale()->setFloatValue(1, 5.0f);
    // The copy is independent: later writes to the state do not reach it.
    const auto copy = state.copy();
    const auto* memory = state.encRetScale().get();
    state.encRetScale()->setFloatValue(1, 7.0f);
    EXPECT_EQ(copy.encRetScale()->floatValue(1), 5.0f);
    // reset zeroes the arrays in place, so the pointer to the array's memory stays the same.
    state.reset();
    EXPECT_EQ(state.encRetScale().get(), memory);
    EXPECT_EQ(state.encRetScale()->floatValue(1), 0.0f);
    // copy(target) writes this state's values into an existing state, restoring the 5 saved before
    // the reset.
    copy.copy(state);
    EXPECT_EQ(state.encRetScale()->floatValue(1), 5.0f);
}

// The queue starts with 2 zeros of left context. Each chunk is 7 floats and advances by 4, leaving
// 3 unread as overlap, so ready chunks = (unread − 3) / 4: appending 5 gives (7 − 3) / 4 = 1.
TEST(StreamingChunkQueueTest, ChunksOverlapByTheirContext) {
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.unreadFloats(), 2);
    queue.append(std::vector<float>{1, 2, 3, 4, 5});
    EXPECT_EQ(queue.readyChunks(), 1);
    const auto chunk = queue.popNextChunk();
    ASSERT_TRUE(chunk.has_value());
    // The first chunk is the two zeros of left context followed by the five appended samples.
    EXPECT_EQ(std::vector<float>(chunk->begin(), chunk->end()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.unreadFloats(), 3);
    EXPECT_FALSE(queue.popNextChunk().has_value());

    std::vector<float> more(12);
    std::iota(more.begin(), more.end(), 6.0f);
    queue.append(more);
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all.has_value());
    // Three ready chunks come back joined without repeating their overlap: 3 advances of 4 plus
    // the 3 trailing floats, 15 floats in all.
    EXPECT_EQ(all->size(), 3u * 4 + 3);
    EXPECT_FALSE(queue.popAllChunks().has_value());
    queue.append(std::vector<float>(100, 1.0f));  // outgrows the capacity: the read part goes
    // 3 carried floats plus 100 new ones give (103 − 3) / 4 = 25 chunks, even past the queue's
    // capacity.
    EXPECT_EQ(queue.readyChunks(), 25);
    queue.reset();
    // After reset only the 2 zeros of left context are unread again.
    EXPECT_EQ(queue.unreadFloats(), 2);
}

class LSEENDModelTest : public vocalith::testing::HubFixture {
protected:
    fs::path write(Variant variant, const std::string& name = "model.mlmodelc") {
        // Each variant gets its own subdirectory, so bundles of different variants never overwrite
        // one another.
        const fs::path bundle = published.path() / std::to_string(static_cast<int>(variant)) / name;
        fs::create_directories(bundle.parent_path());
        StreamingDiarizerTestBundles::writeLSEEND(bundle, variant);
        return bundle;
    }

    // Features that are all one level, and the first chunk's mask.
    static void loadChunk(LSEENDInput& input, float level) {
        const auto m = metadata();
        // The two leading zeros in the mask mark frames that are not valid yet; they give the two
        // warm-up frames checked below.
        input.loadInputs(std::vector<float>(static_cast<size_t>(m.melFrames() * m.nMels), level), std::vector<float>{0, 0, 1, 1, 1});
    }

    testsupport::ScratchFolder published;
};

TEST_F(LSEENDModelTest, APredictionAdvancesTheStateAndDropsTheWarmUp) {
    const LSEENDModel model(write(Variant::standard), coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model.metadata().maxSpeakers, 4);
    LSEENDInput input(model.metadata());
    loadChunk(input, -5.0f);
    EXPECT_EQ(input.warmupFrames(), 2);
    const auto first = model.predict(input);
    // A 5-frame chunk less 2 warm-up frames leaves 3 frames of 4 speakers each.
    EXPECT_EQ(first.size(), 3u * 4);
    // The toy model writes a step marker into the scale state, so the new state of each prediction
    // can be seen: 1 at index 0 first, then 2 at index 1.
    EXPECT_EQ(input.state().encRetScale()->floatValue(0), 1.0f);
    // The output rows are padded to 16 in memory, but predict still returns 4 values per frame.
    EXPECT_NE(input.outputProbs()->strides()[1], 4) << "rows padded to 16 are read densely";
    input.setWarmupFrames(0);
    EXPECT_EQ(model.predict(input).size(), 5u * 4);
    EXPECT_EQ(input.state().encRetScale()->floatValue(1), 2.0f);
    input.setWarmupFrames(5);
    EXPECT_TRUE(model.predict(input).empty());
    // Beyond the chunk either way: clamped, never a negative count of frames to read.
    input.setWarmupFrames(6);
    EXPECT_EQ(input.warmupFrames(), 5);
    EXPECT_TRUE(model.predict(input).empty());
    input.setWarmupFrames(-1);
    EXPECT_EQ(input.warmupFrames(), 0);
    EXPECT_EQ(model.predict(input).size(), 5u * 4);

    try {
        // The 4-entry mask does not match the 5 frames of a chunk, and the message reports both
        // lengths.
        input.loadInputs(std::vector<float>(3), std::vector<float>(4));
        FAIL() << "accepted";
    } catch (const LSEENDError& error) {
        EXPECT_STREQ(error.what(), "Input size mismatch: new=4 expected=5");
    }
    // Only inputs and state are served as features: "cnn_window" is one, "probs" is an output and
    // is not.
    EXPECT_FALSE(input.featureValue("probs").has_value());
    EXPECT_TRUE(input.featureValue("cnn_window").has_value());
}

// A prediction that fails inside the model, or after it has written the new state (a "probs" of
// the wrong shape, written last), leaves the state as it was.
TEST_F(LSEENDModelTest, TheStateChangesOnlyWhenAPredictionSucceeds) {
    // One variant fails inside the model; the other fails after its output is written, because its
    // "probs" has the wrong shape.
    for (const auto variant : {Variant::failsOnVoice2, Variant::probsTooLong}) {
        SCOPED_TRACE(static_cast<int>(variant));
        const LSEENDModel model(write(variant), coreml::MLComputeUnits::cpuOnly);
        LSEENDInput input(model.metadata());
        // A marker in the old state, checked after each failure along with the CNN window.
        input.state().encRetScale()->setFloatValue(0, 1.0f);
        const auto window = input.state().cnnWindow()->toFloatVector();
        loadChunk(input, 60.0f);  // every band loud, voice 2's too
        EXPECT_THROW(model.predict(input), coreml::MLModelError);
        EXPECT_EQ(input.state().encRetScale()->floatValue(0), 1.0f);
        EXPECT_EQ(input.state().cnnWindow()->toFloatVector(), window);
    }
}

TEST_F(LSEENDModelTest, ANewStateMadeOfTwoOldOnesIsNotMixedUp) {
    // This variant builds each new scale from the other old one. If the new state were written
    // over arrays the model was still reading, the second scale would pick up the first one's new
    // values.
    const LSEENDModel model(write(Variant::swappedScales), coreml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    input.state().encRetScale()->setFloatValue(0, 1.0f);
    input.state().encRetScale()->setFloatValue(1, 2.0f);
    input.state().decRetScale()->setFloatValue(0, 3.0f);
    input.state().decRetScale()->setFloatValue(1, 4.0f);
    loadChunk(input, -5.0f);
    model.predict(input);
    EXPECT_EQ(input.state().encRetScale()->toFloatVector(), (std::vector<float>{3, 4}));
    EXPECT_EQ(input.state().decRetScale()->toFloatVector(), (std::vector<float>{1, 2}));
}

TEST_F(LSEENDModelTest, AModelWithoutConfigIsRefused) {
    try {
        LSEENDModel(write(Variant::noConfig), coreml::MLComputeUnits::cpuOnly);
        FAIL() << "accepted";
    } catch (const LSEENDError& error) {
        // The bundle is refused when it is constructed, with this exact message.
        EXPECT_STREQ(error.what(), "No `config` found in model metadata");
    }
}

TEST_F(LSEENDModelTest, TheHubLoaderFetchesOnceThenUsesTheCache) {
    const auto variant = ModelNames::LSEEND::Variant(ModelNames::LSEEND::Variant::ami);
    const auto step = ModelNames::LSEEND::defaultStep;
    // The path of the bundle inside the served repo; the same relative path must appear under the
    // local models root after download.
    const std::string relative = "optimized/ami/" + variant.fileName(step);
    const fs::path bundle = published.path() / "repo" / relative;
    fs::create_directories(bundle.parent_path());
    StreamingDiarizerTestBundles::writeLSEEND(bundle);
    hub.serveFolder("Brackwater/ls-eend-coreml", published.path() / "repo");

    const auto model = LSEENDModel::loadFromHuggingFace(variant, step, std::nullopt, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model->metadata().chunkSize, 5);
    EXPECT_TRUE(fs::exists(modelsRoot() / "ls-eend" / "ami" / relative / "coremldata.bin"));
    // The first load fetches files from the hub and copies the bundle into the cache folder for
    // its variant.
    EXPECT_FALSE(fileRequests().empty());
    hub.clearRequests();
    LSEENDModel::loadFromHuggingFace(variant, step, std::nullopt, coreml::MLComputeUnits::cpuOnly);
    // The second load of the same variant and step is served from the cache, with no requests.
    EXPECT_TRUE(hub.requests().empty());

    // A listing that names nothing: the download completes without the model.
    const std::string missing = "optimized/dih3/" + ModelNames::LSEEND::Variant(ModelNames::LSEEND::Variant::dihard3).fileName(step);
    // An empty file listing for the dihard3 bundle, so the download step succeeds but leaves
    // nothing on disk.
    hub.injectFault(vocalith::testing::TestHub::listingPath("Brackwater/ls-eend-coreml", missing),
                    vocalith::testing::TestHub::Fault::json("[]"));
    try {
        LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, step, std::nullopt, coreml::MLComputeUnits::cpuOnly);
        FAIL() << "accepted";
    } catch (const LSEENDError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("HF download completed but mlmodelc missing at ", 0), 0u) << text;
        // The error names the path expected inside the repo, built from the variant and the
        // default step.
        EXPECT_NE(text.find(". Expected HF path: optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc"), std::string::npos) << text;
    }
}

TEST(LSEENDFeatureProviderTest, MaskWarmUpSnapshotsAndDraining) {
    const auto m = metadata();
    LSEENDFeatureProvider provider(m);
    const auto audio = DiarizerTestBundles::audio({{0, 0.6}});
    // 0.6 s at the default rate is enough for exactly one chunk.
    provider.enqueueAudio(audio, std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 1);
    // Taken before any chunk is emitted, so a rollback returns the provider to this point.
    auto snapshot = provider.takeSnapshot();

    LSEENDInput* input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    // The first chunk of a stream carries the left-context warm-up: two invalid frames in its
    // mask.
    EXPECT_EQ(input->warmupFrames(), 2);
    EXPECT_EQ(input->featureValue("valid_mask")->multiArrayValue()->toFloatVector(), (std::vector<float>{0, 0, 1, 1, 1}));
    // An emitted chunk stays queued until it is consumed.
    provider.consumeChunk();
    EXPECT_EQ(provider.readyChunks(), 0);
    provider.enqueueAudio(DiarizerTestBundles::audio({{0, 0.5}}), 16000.0, true);
    input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->warmupFrames(), 0);
    // Later chunks are fully valid and have no warm-up.
    EXPECT_EQ(input->featureValue("valid_mask")->multiArrayValue()->toFloatVector(), (std::vector<float>(5, 1.0f)));

    // Rolling back restores both the queue and the first-chunk mask, so the first chunk is emitted
    // again with its warm-up.
    provider.rollback(std::move(snapshot), false);
    EXPECT_EQ(provider.readyChunks(), 1);
    EXPECT_EQ(provider.emitNextChunk()->warmupFrames(), 2);

    provider.reset();
    EXPECT_EQ(provider.readyChunks(), 0);
    // Draining without flushing adds nothing when no audio is queued.
    provider.drainRightContextWithSilence(false);
    EXPECT_EQ(provider.readyChunks(), 0) << "without flushing, only audio is queued";
    provider.drainRightContextWithSilence(true);
    // Flushing pads the right context with silence, so at least one chunk comes out even after a
    // reset.
    EXPECT_GE(provider.readyChunks(), 1);
}

}  // namespace
