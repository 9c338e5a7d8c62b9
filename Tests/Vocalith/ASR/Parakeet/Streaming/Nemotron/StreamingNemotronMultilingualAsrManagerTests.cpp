/*
 * Checks the streaming multilingual Nemotron recognizer against small generated model bundles
 * whose output for synthetic audio is fully predictable, so transcripts, timings and counters can
 * be compared exactly. The main fixture writes a set of model folders once per suite, each with a
 * different mix of decode models. `loaded` gives a fresh manager with its own load from one of
 * those folders, and `stream` feeds audio in pieces of a chosen size while collecting partials,
 * final text and timings into one comparable value. The tests cover every decode path, look-ahead
 * encoding, the energy gate, language prompts, shared model sets across threads, load refusals,
 * downloads from a local hub, compute-unit variables, package compilation and per-output error
 * reporting, with environment variables held in scoped guards.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include "Vocalith/Repo.hpp"

#include "Support/NemotronTestBundles.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SystemLogCapture.hpp"
#include "Support/ToyProgram.hpp"
#include "Support/TestHub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include <grp.h>
#include <unistd.h>

using testsupport::NemotronTestBundles;
using vocalith::ASRError;
using vocalith::StreamingNemotronMultilingualAsrManager;
using vocalith::TokenTiming;
namespace fs = std::filesystem;
using Options = NemotronTestBundles::MultilingualOptions;
using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

// The token id that `audio` treats as silence. In the `{id, frames}` pairs passed to `audio`,
// `{blank, 2}` is a pause two frames long.
constexpr int64_t blank = NemotronTestBundles::blank;
// Samples in one chunk. Pieces that are whole multiples of this decide how many complete chunks a
// single `process` call sees.
constexpr size_t chunk = NemotronTestBundles::chunkSamples;

// Six chunks: w3 over frames 0-2, a pause, w5 over frames 5-8, silence.
std::vector<float> speech() { return NemotronTestBundles::audio({{3, 3}, {blank, 2}, {5, 4}, {blank, 3}}); }

// Expected timing for one word: the fixed prefix, then "w" and the id, lasting one 0.08 s frame,
// with confidence 1. For example, token 5 starting on frame 5 gives timing(5, 0.4), ending at
// 0.48.
TokenTiming timing(int64_t id, double start) { return {"\xE2\x96\x81w" + std::to_string(id), id, start, start + 0.08, 1.0f}; }

// The defaulted equality compares text, partials and timings. A chunked run must therefore match a
// reference run in every reported partial and time, not just in its final text.
struct StreamResult {
    std::string text;
    std::vector<std::string> partials;
    std::vector<TokenTiming> timings;
    bool operator==(const StreamResult&) const = default;
};

// Streams in pieces of `piece` samples; a piece of two or more chunks lets every chunk but the
// last of it be encoded ahead.
StreamResult stream(Manager& manager, const std::vector<float>& samples, size_t piece) {
    // The partial callback appends each reported update in order, so the partials vector records
    // how the transcript grew.
    StreamResult result;
    manager.setPartialCallback([&](const std::string& text) { result.partials.push_back(text); });
    // The last piece is shortened to what is left, so the sample count does not need to be a
    // multiple of `piece`.
    for (size_t at = 0; at < samples.size(); at += piece) {
        // Each `process` call is expected to return an empty string; the transcript is checked
        // only through the callback and the finish result.
        EXPECT_EQ(manager.process(std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at))), "");
    }
    // Finishing flushes whatever is still buffered and returns the text together with one timing
    // per emitted word.
    const auto finished = manager.finishWithTokenTimings();
    result.text = finished.text;
    result.timings = finished.timings;
    return result;
}

// Token 3 starts on frame 0 and token 5 on frame 5 (5 × 0.08 = 0.4 s). There is one partial per
// word as each word is committed.
const StreamResult expectedSpeech = {"w3 w5", {"w3", "w3 w5"}, {timing(3, 0.0), timing(5, 0.4)}};

class StreamingNemotronMultilingualAsrManagerTest : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, including the derived fixtures further down,
    // which inherit these hooks and the static folder.
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder("nemotron-multilingual");
        // Each row names a folder and the bundle options for it: which decode models are written,
        // whether the encoder is stateful, whether the encoder gives the projected output, and
        // which models ship as packages instead of compiled bundles.
        const struct { const char* name; Options options; } folders[] = {
            {"bare", {.decodeModels = {"decoder", "joint"}}},
            {"fused", {.decodeModels = {"decoder", "joint", "decoder_joint"}}},
            {"argmax", {.decodeModels = {"decoder_joint_argmax", "decoder_joint"}}},
            {"projected", {.decodeModels = {"decoder_joint_noencproj"}}},
            {"speculative", {.decodeModels = {"decoder", "joint", "joint_noencproj_batched"}}},
            {"speculative_projected", {.decodeModels = {"decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"}}},
            {"stateful", {.stateful = true, .decodeModels = {"decoder", "joint", "decoder_joint"}}},
            {"projected_without_projection", {.withEncoderProj = false, .decodeModels = {"decoder_joint_noencproj"}}},
            {"packaged", {.decodeModels = {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"},
                          .packages = {"encoder", "decoder_joint_argmax", "joint_noencproj_batched"}}},
        };
        // Every folder lives under the one scratch folder, so a single delete in teardown releases
        // them all.
        for (const auto& f : folders) NemotronTestBundles::writeMultilingual(*folder_ / f.name, f.options);
    }
    static void TearDownTestSuite() { delete folder_; }

    // Each call gives an independent manager doing its own load. Load errors propagate to the
    // test, which some tests rely on.
    static std::unique_ptr<Manager> loaded(const char* folder) {
        auto manager = std::make_unique<Manager>();
        manager->loadModelsFrom(*folder_ / folder);
        return manager;
    }

    // Static because the suite-level hooks that create and destroy it are static.
    static testsupport::ScratchFolder* folder_;
};

testsupport::ScratchFolder* StreamingNemotronMultilingualAsrManagerTest::folder_ = nullptr;

TEST_F(StreamingNemotronMultilingualAsrManagerTest, KnownAudioGivesKnownTokensThroughEveryDecodePath) {
    // Every folder that can decode. "projected_without_projection" is left out because its only
    // decode model cannot work with that encoder.
    for (const char* folder : {"bare", "fused", "argmax", "projected", "speculative", "speculative_projected", "stateful", "packaged"}) {
        SCOPED_TRACE(folder);
        auto manager = loaded(folder);
        // Pieces of 1000 samples do not line up with chunk boundaries, so chunks span calls and
        // some calls hold more than one chunk.
        EXPECT_EQ(stream(*manager, speech(), 1000), expectedSpeech);
        // The audio has 3 + 2 + 4 + 3 = 12 frames at two frames per chunk, which makes six chunks.
        EXPECT_EQ(manager->processedChunks(), 6);
        // Only folders that ship joint_noencproj_batched ("speculative", "speculative_projected",
        // "packaged") are expected to score any speculative windows.
        const bool speculative = std::string(folder).starts_with("speculative") || std::string(folder) == "packaged";
        EXPECT_EQ(manager->speculativeWindowCounts().total > 0, speculative);
    }
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, AStatefulEncoderKeepsItsCachesAsModelState) {
    // The stateful option is the only difference between these two folders' encoders, and the
    // shared set reports it.
    EXPECT_TRUE(Manager::preloadShared(*folder_ / "stateful")->encoderIsStateful);
    EXPECT_FALSE(Manager::preloadShared(*folder_ / "fused")->encoderIsStateful);
}

// Seven chunks with quiet ones between the words: the encoder counts the silent chunks it has
// encoded into its caches, so the text tells which chunks were encoded. With the gate on the
// second and third quiet chunks in a row are never encoded, ahead or not.
TEST_F(StreamingNemotronMultilingualAsrManagerTest, LookAheadOnAndOffAgreeWithTheGateOnAndOff) {
    // The audio has 2 + 6 + 2 + 2 + 2 = 14 frames, which is seven chunks: w3, three quiet, w5, one
    // quiet, w7. With the gate off, all four quiet chunks are counted, so w5 shifts by 3 to w8 and
    // w7 by 4 to w11. With the gate on, only the first quiet chunk of each run is encoded, so w5
    // shifts to w6 and w7 to w9.
    const std::vector<float> samples = NemotronTestBundles::audio({{3, 2}, {blank, 6}, {5, 2}, {blank, 2}, {7, 2}});
    // A null threshold means the variable is unset and the gate is off.
    const struct { const char* threshold; const char* text; } gates[] = {{nullptr, "w3 w8 w11"}, {"0.01", "w3 w6 w9"}};
    for (const char* folder : {"fused", "speculative", "stateful"}) {
        for (const auto& gate : gates) {
            SCOPED_TRACE(std::string(folder) + ", gate " + (gate.threshold ? gate.threshold : "off"));
            vocalith::testing::ScopedEnvironment environment;
            // The other two variables are unset so that ambient values cannot change which chunks
            // are gated or encoded ahead.
            gate.threshold ? environment.set("VOCALITH_VAD_RMS_THRESHOLD", gate.threshold) : environment.unset("VOCALITH_VAD_RMS_THRESHOLD");
            environment.unset("VOCALITH_VAD_HANGOVER_CHUNKS");
            environment.unset("VOCALITH_DISABLE_TRIPLE_STAGE");
            auto manager = loaded(folder);
            const StreamResult alone = stream(*manager, samples, chunk);  // one chunk per call: never ahead
            EXPECT_EQ(alone.text, gate.text);
            for (const size_t piece : {samples.size(), 3 * chunk}) {  // every chunk, or two of three, ahead
                // Reset starts the stream over. Matching the one-chunk-per-call result shows the
                // silent count starts again from zero.
                manager->reset();
                EXPECT_EQ(stream(*manager, samples, piece), alone) << piece;
            }
            // An empty value still switches look-ahead off. The whole audio in one call must then
            // match the per-chunk run as well.
            environment.set("VOCALITH_DISABLE_TRIPLE_STAGE", "");
            manager->reset();
            EXPECT_EQ(stream(*manager, samples, samples.size()), alone);
        }
    }
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, FinishAfterSeveralAppendedChunksTranscribesAllOfThem) {
    auto manager = loaded("fused");
    // The audio has 2 + 2 + 2 + 1 = 7 frames, so the fourth chunk is only half filled.
    const std::vector<float> samples = NemotronTestBundles::audio({{2, 2}, {4, 2}, {6, 2}, {8, 1}});
    // The audio is handed over as one 16 kHz mono buffer through `appendAudio`, not through
    // `process`. `finish` then has to transcribe every chunk that was appended.
    manager->appendAudio(*[&] {
        auto pcm = audio::PCMBuffer::make(*audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(samples.size()));
        std::copy(samples.begin(), samples.end(), pcm->floatChannelData()[0]);
        // Sets the valid length to every sample that was copied in.
        pcm->setFrameLength(static_cast<uint32_t>(samples.size()));
        return pcm;
    }());
    const auto finished = manager->finishWithTokenTimings();
    EXPECT_EQ(finished.text, "w2 w4 w6 w8");
    // The last word starts on frame 6 (6 × 0.08 = 0.48 s).
    EXPECT_EQ(finished.timings.back(), timing(8, 0.48));
    // The half-filled fourth chunk is expected to count as processed too.
    EXPECT_EQ(manager->lastDecodeStats().processedChunks, 4);
}

// The second chunk fails in its preprocessor. Encoded ahead, the failure returns from the first
// chunk's call once its decode is committed and reported, and nothing of the failed chunk is
// adopted; with the look-ahead switched off (by the switch's mere presence) the first chunk ends
// first and the second fails on its own.
TEST_F(StreamingNemotronMultilingualAsrManagerTest, AFailingLookAheadEndsBeforeItsErrorReturns) {
    // The variable unset leaves look-ahead on, and nothing counts as processed. An empty value or
    // "0" switches it off alike, because any presence counts, and then the first chunk finishes
    // and is counted.
    const struct { const char* tripleStage; int64_t processed; } cases[] = {{nullptr, 0}, {"", 1}, {"0", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tripleStage ? c.tripleStage : "unset");
        vocalith::testing::ScopedEnvironment environment;
        c.tripleStage ? environment.set("VOCALITH_DISABLE_TRIPLE_STAGE", c.tripleStage) : environment.unset("VOCALITH_DISABLE_TRIPLE_STAGE");
        auto manager = loaded("fused");
        std::vector<std::string> partials;
        manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        std::vector<float> samples = NemotronTestBundles::audio({{3, 2}});
        // Pads the audio to two chunks with a constant 0.99. By the comment above the test, this
        // makes the second chunk's preprocessor fail.
        samples.resize(2 * chunk, 0.99f);
        EXPECT_ANY_THROW(manager->process(samples));
        // In every case the first chunk's decode has already been committed and reported before
        // the error escapes.
        EXPECT_EQ(partials, std::vector<std::string>{"w3"});
        EXPECT_EQ(manager->getTokenIds(), std::vector<int64_t>{3});
        // The counter differs by mode even though the first chunk's words are kept in both.
        EXPECT_EQ(manager->processedChunks(), c.processed);
    }
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, AFailingDecodeStopsTheLookAheadBeforeItsErrorReturns) {
    // The only decode model needs the projected frames this encoder does not give.
    auto manager = loaded("projected_without_projection");
    // Four frames make two chunks, so a second chunk can be encoding ahead when the first chunk's
    // decode fails.
    const std::vector<float> samples = NemotronTestBundles::audio({{3, 4}});
    try {
        manager->process(samples);
        FAIL();
    } catch (const ASRError& error) {
        // The error comes from the first chunk's decode and not from loading, which accepted this
        // folder.
        EXPECT_EQ(error.message(), "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    }
    // Nothing of either chunk is counted after the failure.
    EXPECT_EQ(manager->processedChunks(), 0);
    manager.reset();  // the look-ahead thread has ended: nothing touches the recognizer any more
}

TEST_F(StreamingNemotronMultilingualAsrManagerTest, TheLanguagePromptReachesTheEncoder) {
    auto manager = loaded("fused");
    // The "de" prompt has id 2 here, and the toy encoder adds the prompt id to every token: w3
    // becomes w5 and w5 becomes w7.
    manager->setLanguage("de");
    EXPECT_EQ(manager->promptId(), 2);
    EXPECT_EQ(stream(*manager, speech(), chunk).text, "w5 w7");  // every token shifted by the prompt
    // Clearing the language goes back to prompt 0.
    manager->setLanguage(std::nullopt);
    EXPECT_EQ(manager->promptId(), 0);
    // A prompt id set directly survives `reset`. Prompt 1 shifts w3 and w5 to w4 and w6.
    manager->setPromptId(1);
    manager->reset();
    EXPECT_EQ(manager->promptId(), 1);
    EXPECT_EQ(stream(*manager, speech(), chunk).text, "w4 w6");
}

// Audio of 12 under the prompt of de reads as 14, the tag <de>: emitted as a tag (no text, no
// timing, the stream's language), unless the forced prefix has already fed the decoder that tag.
TEST_F(StreamingNemotronMultilingualAsrManagerTest, TheForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
    // Two frames of 12 and then two of 3. Under prompt 2 these become the tag 14 and the word w5,
    // which starts on frame 2, that is 0.16 s.
    const std::vector<float> samples = NemotronTestBundles::audio({{12, 2}, {3, 2}});
    auto plain = loaded("fused");
    plain->setLanguage("de");
    const StreamResult unseeded = stream(*plain, samples, chunk);
    EXPECT_EQ(unseeded.text, "w5");
    EXPECT_EQ(unseeded.timings, std::vector<TokenTiming>{timing(5, 0.16)});
    // Two decoded tokens: the tag and w5. The tag adds neither text nor a timing.
    EXPECT_EQ(plain->lastDecodeStats().tokenCount, 2);
    // The detected language comes from the decoded tag.
    EXPECT_EQ(plain->detectedLanguage(), "de");

    auto seeded = loaded("fused");
    seeded->setLanguage("de");
    // With the forced prefix on, the decoder is seeded with the tag for the language that is set.
    // The language is therefore known before any audio, and only w5 is decoded.
    seeded->setForcedPrefix(true);
    EXPECT_TRUE(seeded->forcedPrefixEnabled());
    EXPECT_EQ(seeded->detectedLanguage(), "de");  // before any audio
    EXPECT_EQ(stream(*seeded, samples, chunk).text, "w5");
    EXPECT_EQ(seeded->lastDecodeStats().tokenCount, 1);  // the tag was never decoded again

    seeded->reset();  // reset seeds again
    EXPECT_EQ(seeded->detectedLanguage(), "de");
}

// The audio opens with a silent chunk, which each recognizer's own caches (or encoder state)
// count: a count shared between the two would shift the other's words.
TEST_F(StreamingNemotronMultilingualAsrManagerTest, ASharedModelSetServesTwoRecognizersAtOnce) {
    // One silent chunk (two blank frames) comes before the usual speech, so each recognizer counts
    // one silent chunk of its own.
    std::vector<float> samples = NemotronTestBundles::audio({{blank, 2}});
    const std::vector<float> words = speech();
    samples.insert(samples.end(), words.begin(), words.end());
    for (const char* folder : {"speculative", "stateful"}) {
        SCOPED_TRACE(folder);
        const auto shared = Manager::preloadShared(*folder_ / folder);
        Manager first;
        Manager second;
        // Both recognizers attach to the same preloaded set. Caches and encoder state must still
        // stay per recognizer.
        first.loadFromShared(shared);
        second.loadFromShared(shared);
        second.setLanguage("de");
        StreamResult a;
        StreamResult b;
        // Three rounds per thread, each starting with a reset, run the two streams concurrently
        // more than once. `a` and `b` keep the last round's result.
        std::thread one([&] { for (int i = 0; i < 3; ++i) { first.reset(); a = stream(first, samples, 1000); } });
        std::thread two([&] { for (int i = 0; i < 3; ++i) { second.reset(); b = stream(second, samples, 1000); } });
        one.join();
        two.join();
        // Prompt 0 plus one silent chunk shifts 3 and 5 to 4 and 6. The second recognizer adds
        // prompt 2 on top and gets 6 and 8.
        EXPECT_EQ(a.text, "w4 w6");
        EXPECT_EQ(b.text, "w6 w8");
    }
}

// A recognizer's own load refuses a folder without its metadata or a required model, and leaves
// a missing decode path to the first chunk; a shared set, which serves recognizers it never
// sees, refuses that too, and a batched joint without the bare models it drains through.
TEST_F(StreamingNemotronMultilingualAsrManagerTest, FoldersThatCannotServeAreRefused) {
    const testsupport::ScratchFolder broken("nemotron-multilingual-broken");
    // Four broken folders: one without metadata.json, one whose only decode model is "decoder",
    // one with a batched joint but only a fused decoder_joint, and one without its compiled
    // encoder.
    NemotronTestBundles::writeMultilingual(broken / "no_metadata", {});
    fs::remove(broken / "no_metadata" / "metadata.json");
    NemotronTestBundles::writeMultilingual(broken / "no_path", {.decodeModels = {"decoder"}});
    NemotronTestBundles::writeMultilingual(broken / "batched_alone", {.decodeModels = {"decoder_joint", "joint_noencproj_batched"}});
    NemotronTestBundles::writeMultilingual(broken / "no_encoder", {});
    fs::remove_all(broken / "no_encoder" / "encoder.mlmodelc");
    // The message the first chunk gives when the loaded models offer no decode path.
    const std::string noPath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";
    // "own" is the message from a recognizer's own load, where empty means that load is accepted.
    // "shared" is the message from preloadShared for the same folder.
    const struct { const char* folder; std::string own; std::string shared; } cases[] = {
        {"no_metadata",
         "metadata.json not found at " + (broken / "no_metadata" / "metadata.json").string() +
             ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.",
         "metadata.json not found at " + (broken / "no_metadata" / "metadata.json").string() + "."},
        {"no_encoder", "Could not find encoder.mlmodelc or encoder.mlpackage in " + (broken / "no_encoder").string(),
         "Neither encoder.mlmodelc nor encoder.mlpackage found in " + (broken / "no_encoder").string()},
        {"no_path", "",
         "No decode path in " + (broken / "no_path").string() +
             ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc."},
        {"batched_alone", "",
         "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \xE2\x80\x94 K=4 needs both. "
         "Either add them or remove the smart-spec asset."},
    };
    // Returns the ASRError message, or an empty string when the load succeeds. Any other exception
    // type propagates out of the test.
    const auto refusal = [](const std::function<void()>& load) -> std::string {
        try {
            load();
        } catch (const ASRError& error) {
            return error.message();
        }
        return "";
    };
    // A working manager is kept across the failed own loads, to show that a refused load leaves
    // the models it already had in place.
    auto manager = loaded("fused");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(refusal([&] { Manager::preloadShared(broken / c.folder); }), c.shared);
        // Folders the own load accepts are only tried against the shared set here; their own loads
        // are checked below.
        if (c.own.empty()) continue;
        EXPECT_EQ(refusal([&] { manager->loadModelsFrom(broken / c.folder); }), c.own);
    }
    EXPECT_EQ(stream(*manager, speech(), chunk), expectedSpeech);  // still the earlier models

    // The own load accepts a folder without a decode path. The refusal comes only at the first
    // chunk.
    Manager pathless;
    pathless.loadModelsFrom(broken / "no_path");
    EXPECT_EQ(refusal([&] { pathless.process(speech()); }), noPath);
    // The own load of the batched-alone folder decodes through its fused decoder_joint and gives
    // the usual transcript.
    Manager fusedOnly;
    fusedOnly.loadModelsFrom(broken / "batched_alone");
    EXPECT_EQ(stream(fusedOnly, speech(), chunk), expectedSpeech);

    // Processing before any load is an error, and it leaves the partial transcript empty.
    Manager fresh;
    EXPECT_THROW(fresh.process(speech()), ASRError);
    EXPECT_EQ(fresh.getPartialTranscript(), "");
    // After `cleanup` the models are gone, so `finish` is expected to throw.
    manager->cleanup();
    EXPECT_THROW(manager->finish(), ASRError);
}

// Loud, then three quiet chunks, then loud: the first quiet chunk still runs, the next two are
// skipped, and the clock keeps counting their frames.
TEST_F(StreamingNemotronMultilingualAsrManagerTest, TheEnergyGateSkipsLastingQuietButKeepsTheClock) {
    vocalith::testing::ScopedEnvironment environment;
    environment.set("VOCALITH_VAD_RMS_THRESHOLD", "0.01");
    environment.unset("VOCALITH_VAD_HANGOVER_CHUNKS");
    // The audio has 2 + 6 + 2 = 10 frames, which is five chunks: loud, three quiet, loud.
    const std::vector<float> samples = NemotronTestBundles::audio({{3, 2}, {blank, 6}, {5, 2}});
    // Chunk-by-chunk and one-call runs must gate the same chunks.
    for (const size_t piece : {chunk, samples.size()}) {
        auto manager = loaded("fused");
        const StreamResult result = stream(*manager, samples, piece);
        // The one quiet chunk encoded shifts the last word by one.
        EXPECT_EQ(result.timings, (std::vector<TokenTiming>{timing(3, 0.0), timing(6, 0.64)}));
        // Of five chunks, two are skipped and three are processed: loud, the first quiet one and
        // loud.
        EXPECT_EQ(manager->vadSkipCount(), 2);
        EXPECT_EQ(manager->chunkCount(), 5);
        EXPECT_EQ(manager->processedChunks(), 3);
    }
}

TEST(StreamingNemotronMultilingualGateTest, GateSettingsFromTheEnvironment) {
    vocalith::testing::ScopedEnvironment environment;
    // Every value but "0.02" is expected to give 0, the gate off: "1", zero, a negative number, a
    // leading space, trailing junk, "nan" and an empty string.
    const struct { const char* value; float threshold; } thresholds[] = {
        {"0.02", 0.02f}, {"1", 0}, {"0", 0}, {"-0.5", 0}, {" 0.02", 0}, {"0.02x", 0}, {"nan", 0}, {"", 0}};
    for (const auto& t : thresholds) {
        environment.set("VOCALITH_VAD_RMS_THRESHOLD", t.value);
        EXPECT_FLOAT_EQ(Manager::vadRmsThreshold(), t.threshold) << t.value;
    }
    // A positive integer, with or without a plus sign, is taken as is. Zero, a negative number,
    // words, empty and decimals all fall back to 2.
    const struct { const char* value; int64_t chunks; } hangovers[] = {{"3", 3}, {"+3", 3}, {"0", 2}, {"-1", 2}, {"two", 2}, {"", 2}, {"3.5", 2}};
    for (const auto& h : hangovers) {
        environment.set("VOCALITH_VAD_HANGOVER_CHUNKS", h.value);
        EXPECT_EQ(Manager::vadHangoverChunks(), h.chunks) << h.value;
    }
}

TEST(StreamingNemotronMultilingualTextTest, LanguageGroupsAndTerminalPunctuation) {
    // Latin-group names are accepted in several spellings: region suffixes with a dash or
    // underscore, upper case, and a full language name.
    for (const char* latin : {"en-US", "EN", "pt_BR", "english", "de"}) EXPECT_EQ(Manager::languageDirectory(latin), "latin");
    for (const char* other : {"ja", "auto", ""}) EXPECT_EQ(Manager::languageDirectory(other), "multilingual");
    // The test expects each text to be trimmed, its first letter upper-cased, and a terminal mark
    // added unless one is already there. Text under "zh-CN" gets a different terminal mark, while
    // "ZH" with Latin text gets a plain period. Blank and empty text stay unchanged.
    const struct { const char* text; std::optional<std::string> language; const char* tidy; } cases[] = {
        {"  hello world  ", "en", "Hello world."},
        {"bonjour", std::nullopt, "Bonjour."},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "zh-CN", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
        {"ok", "ZH", "Ok."},
        {"done!", std::nullopt, "Done!"},
        {"wait\xE2\x80\xA6", std::nullopt, "Wait\xE2\x80\xA6"},
        {"\xC3\x9F", std::nullopt, "SS."},
        {"   ", std::nullopt, "   "},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Manager::tidyTerminalPunctuation(c.text, c.language), c.tidy) << c.text;
}

}  // namespace

namespace {

class NemotronMultilingualDownloadTest : public ::testing::Test {
protected:
    // Writes both language groups at 160 ms into the folder the local hub serves, which gives the
    // download a complete remote copy to fetch from.
    void SetUp() override {
        NemotronTestBundles::writeMultilingual(published_ / "latin" / "160ms", {});
        NemotronTestBundles::writeMultilingual(published_ / "multilingual" / "160ms", {});
        // A package beside the compiled bundles is never fetched.
        fs::create_directories(published_ / "latin" / "160ms" / "encoder.mlpackage");
        // The manifest is written so that the package folder holds a file the download could
        // fetch.
        std::ofstream(published_ / "latin" / "160ms" / "encoder.mlpackage" / "Manifest.json") << "{}";
        // The hub serves the published folder under the remote path of the nemotronMultilingual
        // repo. REGISTRY_URL points downloads at the hub, and HF_TOKEN is cleared so no ambient
        // token is sent.
        hub_.serveFolder(vocalith::Repo(vocalith::Repo::nemotronMultilingual).remotePath(), published_.path());
        environment_.set("REGISTRY_URL", hub_.baseURL());
        environment_.unset("HF_TOKEN");
    }

    // Counts only file fetches, identified by "/resolve/" in the request path; listing requests
    // are not counted.
    size_t fileRequests() const {
        size_t count = 0;
        for (const auto& request : hub_.requests()) count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }

    // One scratch folder plays the hub's published copy and the other the local model base, so
    // downloads move files between them.
    testsupport::ScratchFolder published_{"nemotron-multilingual-hub"};
    testsupport::ScratchFolder base_{"nemotron-multilingual-models"};
    vocalith::testing::TestHub hub_;
    vocalith::testing::ScopedEnvironment environment_;
};

TEST_F(NemotronMultilingualDownloadTest, AVariantIsFetchedByLanguageGroupAndCompletedWhenPartial) {
    // "de-AT" maps to the latin group, and the variant lands under
    // base/nemotron-multilingual/latin/160ms.
    const fs::path folder = Manager::downloadVariant("de-AT", 160, base_.path());
    EXPECT_EQ(folder, base_ / "nemotron-multilingual" / "latin" / "160ms");
    EXPECT_FALSE(fs::exists(folder / "encoder.mlpackage"));
    // No request touches the other language group.
    for (const auto& request : hub_.requests()) EXPECT_EQ(request.path.find("multilingual/160ms"), std::string::npos) << request.path;
    Manager manager;
    manager.loadFromShared(Manager::preloadShared(folder));
    EXPECT_EQ(stream(manager, speech(), chunk), expectedSpeech);

    hub_.clearRequests();
    // The folder is already complete, so a second download of the same group fetches no files.
    EXPECT_EQ(Manager::downloadVariant("en", 160, base_.path()), folder);
    EXPECT_EQ(fileRequests(), 0u);

    // "metadata.json" alone does not make a folder complete.
    fs::remove(folder / "tokenizer.json");
    // With tokenizer.json removed the folder counts as partial, so downloading and preloading
    // fetches the missing file again.
    EXPECT_NE(Manager::downloadAndPreloadShared("en", 160, base_.path()), nullptr);
    EXPECT_GT(fileRequests(), 0u);
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
}

}  // namespace

namespace {

// Derives from the main fixture to reuse its static folders; the suite hooks rebuild them for this
// suite.
class StreamingNemotronMultilingualMendTest : public StreamingNemotronMultilingualAsrManagerTest {};

// A load replaces the whole model set: a batched joint of an earlier folder does not linger.
TEST_F(StreamingNemotronMultilingualMendTest, ALoadClearsTheOptionalModelsOfAnEarlierFolder) {
    auto manager = loaded("speculative");
    EXPECT_EQ(stream(*manager, speech(), chunk), expectedSpeech);
    // The speculative folder scores some windows. After switching to "fused", a stream must not
    // add to the count.
    const int64_t windows = manager->speculativeWindowCounts().total;
    EXPECT_GT(windows, 0);
    manager->loadModelsFrom(*folder_ / "fused");
    manager->reset();
    EXPECT_EQ(stream(*manager, speech(), chunk), expectedSpeech);
    EXPECT_EQ(manager->speculativeWindowCounts().total, windows);  // no window scored since
}

TEST_F(StreamingNemotronMultilingualMendTest, AGeometryTheModelsCannotTakeIsRefusedAtLoad) {
    const testsupport::ScratchFolder broken("nemotron-multilingual-geometry");
    // Each case patches one metadata field: a wider decoder or encoder than the toy models have,
    // zero mel frames per chunk, or a tag id too large for 32 bits.
    const struct { const char* name; vocalith::Json overrides; } cases[] = {
        {"wide decoder", {{"decoder_hidden", 8}}},
        {"wide encoder", {{"encoder_dim", 16}}},
        {"no chunk", {{"chunk_mel_frames", 0}}},
        {"tag outside 32 bits", {{"lang_tag_token_ids", {13, 5000000000}}}},
    };
    auto manager = loaded("fused");
    for (const auto& c : cases) {
        const fs::path folder = broken / c.name;
        NemotronTestBundles::writeMultilingual(folder, {});
        vocalith::Json metadata = NemotronTestBundles::multilingualMetadata();
        // A JSON merge patch replaces only the keys listed in the case and keeps the rest of the
        // generated metadata.
        metadata.merge_patch(c.overrides);
        std::ofstream(folder / "metadata.json") << metadata.dump();
        // Every patched folder is refused by the own load. The manager then still decodes with the
        // "fused" models it had before.
        EXPECT_THROW(manager->loadModelsFrom(folder), ASRError) << c.name;
    }
    EXPECT_EQ(stream(*manager, speech(), chunk), expectedSpeech);
}

TEST_F(StreamingNemotronMultilingualMendTest, OverlappingCallsNeverTakeTheSameChunkAndTheCallbackRunsUnlocked) {
    auto manager = loaded("fused");
    std::vector<float> samples;
    // Tokens 1 to 12, two frames each, give twelve one-word chunks.
    for (int64_t token = 1; token < 13; ++token) {
        const auto part = NemotronTestBundles::audio({{token, 2}});
        samples.insert(samples.end(), part.begin(), part.end());
    }
    std::atomic<int> callbacks = 0;
    manager->setPartialCallback([&](const std::string&) {
        // Calls back into the manager from inside the callback. This only returns if the callback
        // runs without the manager's lock.
        manager->getTokenIds();  // would wait forever if the lock were held
        ++callbacks;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Four threads each feed three consecutive chunks at once, so their calls overlap on the
        // one manager.
        threads.emplace_back([&, i] { manager->process(std::span<const float>(samples).subspan(i * 3 * chunk, 3 * chunk)); });
    }
    for (auto& thread : threads) thread.join();
    // Twelve chunks, twelve partials and twelve tokens show no chunk was taken twice or dropped.
    EXPECT_EQ(manager->processedChunks(), 12);
    EXPECT_EQ(callbacks.load(), 12);
    EXPECT_EQ(manager->getTokenIds().size(), 12u);
}

}  // namespace

namespace {

using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

// Derives from the main fixture to reuse its static folders.
class StreamingNemotronMultilingualLoadingTest : public StreamingNemotronMultilingualAsrManagerTest {};

TEST_F(StreamingNemotronMultilingualLoadingTest, ComputeUnitVariablesGiveAFreshConfigurationOrTheBase) {
    vocalith::testing::ScopedEnvironment environment;
    const vocalith::AppLogger logger("NemotronMultilingualStreaming");
    // The base differs from a default configuration in three fields, so the test can tell whether
    // a result is a copy of the base or a fresh one.
    MLModelConfiguration base;
    base.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    base.allowLowPrecisionAccumulationOnGPU = true;
    base.maximumLoopIterations = 7;
    // Names are matched without regard to case.
    const struct { const char* value; MLComputeUnits units; } named[] = {
        {"cpu", MLComputeUnits::cpuOnly},     {"CPU_ONLY", MLComputeUnits::cpuOnly}, {"cpu_and_ne", MLComputeUnits::cpuAndNeuralEngine},
        {"Cpu_And_Gpu", MLComputeUnits::cpuAndGPU}, {"all", MLComputeUnits::all},
    };
    for (const auto& n : named) {
        environment.set("VOCALITH_ENCODER_CU", n.value);
        const MLModelConfiguration configuration = Manager::computeUnitOverride("VOCALITH_ENCODER_CU", base, logger);
        EXPECT_EQ(configuration.computeUnits, n.units) << n.value;
        // A recognised name yields a default configuration with only computeUnits set, so the
        // base's other fields are not carried over.
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU) << n.value;  // nothing copied from the base
        EXPECT_EQ(configuration.maximumLoopIterations, MLModelConfiguration{}.maximumLoopIterations) << n.value;
    }
    // An unknown name is shown upper-cased in the warning, and an empty value is rejected the same
    // way. Both keep the base configuration as it was.
    const struct { const char* value; const char* shown; } unknowns[] = {{"gpu", "GPU"}, {"", ""}};
    for (const auto& [unknown, shown] : unknowns) {
        environment.set("VOCALITH_ENCODER_CU", unknown);
        ::testing::internal::CaptureStderr();
        const MLModelConfiguration configuration = Manager::computeUnitOverride("VOCALITH_ENCODER_CU", base, logger);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(configuration.computeUnits, base.computeUnits);
        EXPECT_EQ(configuration.maximumLoopIterations, 7);
        EXPECT_NE(err.find(std::string("Unknown value for VOCALITH_ENCODER_CU: ") + shown + "; ignoring\n"),
                  std::string::npos)
            << err;
    }
    environment.unset("VOCALITH_ENCODER_CU");
    // With the variable unset the base is returned unchanged, as its maximumLoopIterations of 7
    // shows.
    EXPECT_EQ(Manager::computeUnitOverride("VOCALITH_ENCODER_CU", base, logger).maximumLoopIterations, 7);
}

// The own load reads each model's variable as it loads the model, and reports a speculative path
// asked for but without its model.
TEST_F(StreamingNemotronMultilingualLoadingTest, AnOwnLoadReadsTheComputeUnitVariablesAndReportsTheSpeculativePath) {
    vocalith::testing::ScopedEnvironment environment;
    // An unknown joint value only warns. The speculative switch asks for a path the "fused" folder
    // has no batched joint for, so the load also warns and falls back.
    environment.set("VOCALITH_JOINT_CU", "gpu");
    environment.set("VOCALITH_ENABLE_SMART_SPECULATIVE", "1");
    ::testing::internal::CaptureStderr();
    auto manager = loaded("fused");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown value for VOCALITH_JOINT_CU: GPU; ignoring\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(stream(*manager, speech(), chunk), expectedSpeech);
}

TEST_F(StreamingNemotronMultilingualLoadingTest, PredictionOptionsBackEveryFixedOutputButTheFedBackOnes) {
    const testsupport::ScratchFolder scratch("nemotron-multilingual-options");
    testsupport::ToyProgram loopback;
    // The loopback model's outputs h_out and c_out are both copies of its input h_in.
    loopback.input("h_in", testsupport::fp32({2, 1, 4}));
    loopback.op(testsupport::fp32({2, 1, 4}), "h_out", "identity", {{"x", "h_in"}});
    loopback.op(testsupport::fp32({2, 1, 4}), "c_out", "identity", {{"x", "h_in"}});
    loopback.write(scratch / "loopback.mlmodelc", {"h_out", "c_out"});
    testsupport::ToyProgram flexible;
    flexible.input("x", testsupport::fp32({1, 4}));
    // "grown" has a flexible shape range, while "fixed" has only a fixed shape.
    flexible.describeOutput({.name = "grown", .shape = {1, 4}, .shapeRange = {{1, 1}, {1, -1}}});
    flexible.op(testsupport::fp32({1, 4}), "grown", "identity", {{"x", "x"}});
    flexible.op(testsupport::fp32({1, 4}), "fixed", "identity", {{"x", "x"}});
    flexible.write(scratch / "flexible.mlmodelc", {"grown", "fixed"});

    // Collects the outputs the options pre-allocate, and checks that each backing array has the
    // output's declared shape.
    const auto backed = [](const std::shared_ptr<const coreml::MLModel>& model) {
        std::set<std::string> names;
        if (const auto options = Manager::makePredictionOptions(model)) {
            for (const auto& [name, array] : options->outputBackings) {
                EXPECT_EQ(array->shape(), model->modelDescription().outputDescriptionsByName.at(name).multiArrayShape) << name;
                names.insert(name);
            }
        }
        return names;
    };
    const fs::path fused = *folder_ / "fused";
    // The fused folder's encoder is expected to back both of its outputs and its decoder one.
    EXPECT_EQ(backed(coreml::MLModel::load(fused / "encoder.mlmodelc")), (std::set<std::string>{"encoded", "encoder_proj"}));
    EXPECT_EQ(backed(coreml::MLModel::load(fused / "decoder.mlmodelc")), std::set<std::string>{"decoder_out"});
    EXPECT_EQ(backed(coreml::MLModel::load(scratch / "flexible.mlmodelc")), std::set<std::string>{"fixed"});
    // No options are made for the loopback model, nor for a null model.
    EXPECT_FALSE(Manager::makePredictionOptions(coreml::MLModel::load(scratch / "loopback.mlmodelc")));
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
}

// The own load compiles a package once, into a staging folder renamed into place beside it, and
// later loads use that bundle; a shared set compiles for its load alone and keeps nothing.
TEST_F(StreamingNemotronMultilingualLoadingTest, AnOwnLoadKeepsThePackagesItCompiledAndASharedSetDoesNot) {
    const testsupport::ScratchFolder scratch("nemotron-multilingual-packages");
    const std::vector<std::string> packaged = {"encoder", "decoder_joint_argmax", "joint_noencproj_batched"};
    // The same options are written to two folders, one loaded as a shared set and one by a
    // recognizer's own load, so their leftovers can be compared.
    const Options options{.decodeModels = {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"}, .packages = packaged};
    NemotronTestBundles::writeMultilingual(scratch / "shared", options);
    NemotronTestBundles::writeMultilingual(scratch / "own", options);
    const auto entries = [](const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    };

    const std::set<std::string> published = entries(scratch / "shared");
    const auto set = Manager::preloadShared(scratch / "shared");
    EXPECT_NE(set->jointNoEncProjBatched, nullptr);
    // The shared set has loaded the batched joint from its package, yet the folder's listing is
    // unchanged.
    EXPECT_EQ(entries(scratch / "shared"), published);

    Manager first;
    first.loadModelsFrom(scratch / "own");
    std::set<std::string> expected = published;
    // The own load leaves exactly one compiled bundle next to each package and nothing else.
    for (const std::string& name : packaged) expected.insert(name + ".mlmodelc");
    EXPECT_EQ(entries(scratch / "own"), expected);  // no staging folder left behind
    // A second own load must reuse that bundle, which the unchanged write time of its model.mil
    // shows.
    const auto compiledAt = fs::last_write_time(scratch / "own" / "encoder.mlmodelc" / "model.mil");
    Manager second;
    second.loadModelsFrom(scratch / "own");
    EXPECT_EQ(fs::last_write_time(scratch / "own" / "encoder.mlmodelc" / "model.mil"), compiledAt);
    EXPECT_EQ(stream(second, speech(), chunk), expectedSpeech);
}

// Runs in a child process, as a user who may read the folder but not write to it.
void loadAsAnUnprivilegedUser(const fs::path& folder) {
    // The uid and gid used are the ones named nobody here.
    constexpr uid_t nobody = 65534;
    // Drops supplementary groups, then the group and then the user, in that order, so that the
    // later calls still have the rights they need. Exit code 2 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::exit(2);
    // Exit code 3 means the folder is still writable, in which case the case would prove nothing.
    if (::access(folder.c_str(), W_OK) == 0) std::exit(3);
    Manager manager;
    manager.loadModelsFrom(folder);
    // Exits 0 only when the load and the stream give the usual transcript, and 1 otherwise.
    std::exit(stream(manager, speech(), chunk) == expectedSpeech ? 0 : 1);
}

// A folder that cannot take the compiled bundle: the package is compiled to the temporary folder
// for this load, with a warning, and the folder is left as it was.
TEST_F(StreamingNemotronMultilingualLoadingTest, AFolderThatCannotTakeTheCompiledBundleLoadsFromATemporaryOne) {
    // The threadsafe style re-runs the test binary for the child rather than forking the current
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const testsupport::ScratchFolder scratch("nemotron-multilingual-read-only");
    // Others get read and execute rights on the scratch root so the unprivileged child can reach
    // the folder.
    fs::permissions(scratch.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path folder = scratch / "published";
    NemotronTestBundles::writeMultilingual(folder, {.packages = {"encoder"}});
    std::set<std::string> published;
    for (const auto& entry : fs::directory_iterator(folder)) published.insert(entry.path().filename().string());

    // Expects exit code 0 and, on the child's stderr, the warning that the compiled bundle could
    // not be cached beside the package.
    EXPECT_EXIT(loadAsAnUnprivilegedUser(folder), ::testing::ExitedWithCode(0),
                "\\[WARN\\] \\[Vocalith\\.NemotronMultilingualStreaming\\] Could not cache compiled model next to "
                "\\.mlpackage \\(.+\\); using temp path\\.");
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(folder)) after.insert(entry.path().filename().string());
    // The folder must list the same entries as before the load.
    EXPECT_EQ(after, published);
}

TEST_F(StreamingNemotronMultilingualLoadingTest, ASharedSetLoadsOnlyItsBatchedJointWithTheBatchedComputeUnits) {
    vocalith::testing::ScopedEnvironment environment;
    environment.set("VOCALITH_JOINT_BATCHED_CU", "CPU");
    // VOCALITH_ENCODER_CU must not affect a shared set, whose encoder keeps the caller's compute
    // units.
    environment.set("VOCALITH_ENCODER_CU", "CPU");  // read by a recognizer's own load only
    MLModelConfiguration caller;
    caller.computeUnits = MLComputeUnits::all;
    const auto set = Manager::preloadShared(*folder_ / "speculative", caller);
    // Only the batched joint takes the batched variable. All other models and the set's stored
    // configuration use the caller's `all`.
    EXPECT_EQ(set->jointNoEncProjBatched->configuration().computeUnits, MLComputeUnits::cpuOnly);
    for (const auto& model : {set->preprocessor, set->encoder, set->decoder, set->joint}) {
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::all);
    }
    EXPECT_EQ(set->mlConfiguration.computeUnits, MLComputeUnits::all);

    // The variable is read even where the folder has no batched joint.
    environment.set("VOCALITH_JOINT_BATCHED_CU", "npu");
    ::testing::internal::CaptureStderr();
    Manager::preloadShared(*folder_ / "fused");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown value for VOCALITH_JOINT_BATCHED_CU: NPU; ignoring\n"), std::string::npos) << err;
}

// What loading reports at the info level (the system log alone) and what it also mirrors as a
// warning, per folder and environment.
TEST_F(StreamingNemotronMultilingualLoadingTest, LoadingReportsItsRoadAtTheInfoLevel) {
    // Both helpers return a loader that is called inside the log capture.
    const auto ownLoad = [](const char* folder) { return [folder] { loaded(folder); }; };
    const auto sharedLoad = [](const char* folder) { return [folder] { Manager::preloadShared(*folder_ / folder); }; };
    const std::string category = " [Vocalith.NemotronMultilingualStreaming] ";
    // Each case gives the environment to apply, the load to run, lines expected at info level
    // only, and lines expected as warnings.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        std::function<void()> load;
        std::vector<std::string> info;
        std::vector<std::string> warnings;
    } cases[] = {
        {"own load with the batched joint",
         {{"VOCALITH_ENCODER_CU", "cpu_and_gpu"}},
         ownLoad("speculative"),
         {"Loading Nemotron multilingual CoreML models from " + (*folder_ / "speculative").string() + "...",
          "VOCALITH_ENCODER_CU=CPU_AND_GPU \xE2\x86\x92 MLComputeUnits.1",
          "Loaded joint_noencproj_batched \xE2\x80\x94 smart speculative-blank path available",
          "Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)",
          "Smart-spec: enabled (default-on; assets present; K=4)", "Model warm-up complete",
          "Nemotron multilingual models loaded successfully (160ms chunks)."},
         {}},
        {"own load without it, the switch unset", {}, ownLoad("fused"),
         {"Loaded decoder_joint \xE2\x80\x94 using merged inner-loop path",
          "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop"},
         {}},
        {"own load without it, the switch on", {{"VOCALITH_ENABLE_SMART_SPECULATIVE", "1"}}, ownLoad("fused"), {},
         {"Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop"}},
        {"own load, the switch off", {{"VOCALITH_ENABLE_SMART_SPECULATIVE", "False"}}, ownLoad("speculative"),
         {"Smart-spec: explicitly disabled via VOCALITH_ENABLE_SMART_SPECULATIVE=False"}, {}},
        {"shared set with fused models only", {{"VOCALITH_JOINT_BATCHED_CU", "all"}}, sharedLoad("argmax"),
         {"VOCALITH_JOINT_BATCHED_CU=ALL \xE2\x86\x92 MLComputeUnits.2",
          "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.",
          "Shared models preload complete \xE2\x80\x94 ready for N consumers"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vocalith::testing::ScopedEnvironment environment;
        // All three variables are unset first, so only the case's own settings apply.
        for (const char* name : {"VOCALITH_ENCODER_CU", "VOCALITH_ENABLE_SMART_SPECULATIVE", "VOCALITH_JOINT_BATCHED_CU"}) {
            environment.unset(name);
        }
        for (const auto& [name, value] : c.environment) environment.set(name, value);
        const std::string log = testsupport::captureSystemLog(c.load);
        for (const std::string& line : c.info) {
            // Each info line has to appear under the category and must not also appear as a
            // warning.
            EXPECT_NE(log.find(":NemotronMultilingualStreaming] " + line + "\n"), std::string::npos) << line << "\n" << log;
            EXPECT_EQ(log.find("[WARN]" + category + line + "\n"), std::string::npos) << line;
        }
        for (const std::string& line : c.warnings) {
            EXPECT_NE(log.find("[WARN]" + category + line + "\n"), std::string::npos) << line << "\n" << log;
        }
    }
}

// The counters add up over the recognizer's life: a reset, a new model set, its own load and
// cleanup keep them.
TEST_F(StreamingNemotronMultilingualLoadingTest, CountersLastForTheRecognizersLife) {
    auto manager = loaded("speculative");
    EXPECT_EQ(stream(*manager, speech(), chunk), expectedSpeech);
    // Keeps a copy of the counters after one stream. Every later step must leave them as they
    // were.
    const auto windows = manager->speculativeWindowCounts();
    const auto nanos = manager->stageNanos();
    EXPECT_GT(windows.total, 0);
    // Each scored window ends either all blank or with a non-blank hit, so the two parts add up to
    // the total.
    EXPECT_EQ(windows.total, windows.allBlank + windows.hitNonBlank);
    EXPECT_GT(nanos.preprocess, 0u);
    EXPECT_GT(nanos.encode, 0u);
    EXPECT_GT(nanos.decode, 0u);
    const int64_t chunks = manager->chunkCount();
    const auto unchanged = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(manager->speculativeWindowCounts().total, windows.total);
        EXPECT_EQ(manager->speculativeWindowCounts().hitNonBlank, windows.hitNonBlank);
        EXPECT_EQ(manager->stageNanos().encode, nanos.encode);
        EXPECT_EQ(manager->chunkCount(), chunks);
    };
    manager->reset();
    unchanged("reset");
    // Attaching a new shared set, doing an own load of another folder and calling cleanup all keep
    // the counters, as does reset.
    manager->loadFromShared(Manager::preloadShared(*folder_ / "speculative"));
    unchanged("attach");
    manager->loadModelsFrom(*folder_ / "fused");
    unchanged("own load");
    manager->cleanup();
    unchanged("cleanup");
}

}  // namespace

namespace {

// Each folder holds one model that lacks one output; the first chunk reports the step that needed
// it, and nothing of the chunk is counted as processed.
TEST(StreamingNemotronMultilingualMissingOutputTest, EachMissingOutputIsReportedByTheStepThatNeedsIt) {
    const testsupport::ScratchFolder scratch("nemotron-multilingual-missing");
    // The three decode model lists used by most cases. The remaining cases add a fourth model to
    // exercise the drain steps.
    const std::vector<std::string> fused = {"decoder", "joint", "decoder_joint"};
    const std::vector<std::string> bare = {"decoder", "joint"};
    const std::vector<std::string> speculative = {"decoder", "joint", "joint_noencproj_batched"};
    const struct {
        std::vector<std::string> decodeModels;
        const char* model;
        const char* output;
        const char* message;
    } cases[] = {
        {fused, "preprocessor", "mel", "Preprocessor failed to produce mel output"},
        {fused, "encoder", "encoded", "Encoder failed to produce output"},
        {fused, "decoder_joint", "logits", "Fused decoder_joint failed"},
        {fused, "decoder_joint", "c_out", "Fused decoder_joint failed"},
        {{"decoder_joint_argmax"}, "decoder_joint_argmax", "token_id", "Triple-fused decoder_joint_argmax failed"},
        {{"decoder_joint_noencproj"}, "decoder_joint_noencproj", "h_out", "B3+B1 fused decoder_joint_noencproj failed"},
        {bare, "decoder", "decoder_out", "Decoder failed"},
        {bare, "joint", "logits", "Joint failed"},
        {speculative, "decoder", "h_out", "Speculative decoder failed"},
        {speculative, "joint_noencproj_batched", "logits", "Speculative joint_noencproj_batched failed"},
        {speculative, "joint", "logits", "Drain joint failed"},
        {{"decoder", "joint", "decoder_joint", "joint_noencproj_batched"}, "decoder_joint", "logits", "Drain B1 failed"},
        {{"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"}, "decoder_joint_argmax", "token_id", "Drain B2 failed"},
        {{"decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"}, "decoder_joint_noencproj", "logits",
         "Drain B3+B1 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " without " + c.output);
        // The folder name includes the number of decode models. The same model lacking the same
        // output appears with three and with four models, and the two folders must not collide.
        const fs::path folder = scratch / (std::string(c.model) + "-" + c.output + "-" + std::to_string(c.decodeModels.size()));
        NemotronTestBundles::writeMultilingual(folder, {.decodeModels = c.decodeModels, .lacking = {c.model, c.output}});
        Manager manager;
        manager.loadModelsFrom(folder);
        try {
            manager.process(speech());
            ADD_FAILURE() << "decoded without " << c.output;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        // The failure happens in the first chunk before anything is counted.
        EXPECT_EQ(manager.processedChunks(), 0);
    }
}

}  // namespace
