#include "Support/DescriptorCapture.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SystemLogCapture.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextChunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <thread>

#include <sys/stat.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace Synthesizer = PocketTtsSynthesizer;
using Frame = Synthesizer::AudioFrame;
using testsupport::PocketTtsTestBundles;

constexpr PocketTtsModelPlacement allPlacements[] = {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                                                     PocketTtsModelPlacement::aneState};

std::vector<Frame> drain(PocketTtsFrameStream stream) {
    std::vector<Frame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
}

// A language pack of the test bundles in a scratch root, offline so that nothing is fetched.
class PocketTtsSynthesisTest : public ::testing::Test {
protected:
    void SetUp() override { DownloadUtils::setEnforceOffline(true); }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path root() const { return scratch / "root"; }
    fs::path languageRoot() const { return root() / "Models" / "pocket-tts" / "v2.1" / "english"; }

    std::shared_ptr<PocketTtsModelStore> store(PocketTtsModelPlacement placement, const PocketTtsTestBundles::Options& options = {},
                                               PocketTtsPrecision precision = PocketTtsPrecision::fp16) {
        fs::remove_all(languageRoot());
        PocketTtsTestBundles::writeLanguagePack(languageRoot(), placement, options);
        auto made = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, root(), precision, placement);
        made->loadIfNeeded();
        return made;
    }

    // Frames one chunk of `text` must give: the end of speech is seen at the step whose position
    // reaches eosPosition, then the tail; never more than the budget or the positions left.
    static int expectedFrames(const PocketTtsModelStore& store, const std::string& text, int startOffset, int eosPosition) {
        const auto normalized = Synthesizer::normalizeText(text, false, PocketTtsLanguage::english);
        const int start = startOffset + static_cast<int>(store.constants().tokenizer->encode(normalized.text).size());
        const int eosStep = std::max(0, eosPosition - start);
        const int tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
        return std::min({Synthesizer::estimateMaxFrames(text), eosStep + tail, PocketTtsConstants::kvCacheMaxLen - start});
    }

    static int startPosition(const PocketTtsModelStore& store, const std::string& text, int voicePositions) {
        const auto normalized = Synthesizer::normalizeText(text, false, PocketTtsLanguage::english);
        return voicePositions + static_cast<int>(store.constants().tokenizer->encode(normalized.text).size());
    }

    testsupport::ScratchFolder scratch;
};

// Known text becomes the frames the end-of-speech rule allows in every placement, as a stream, as
// WAV and through a session; at temperature 0 the samples are the toy models' exact values:
// the start latent (bos, or NaN read as bos) moved by the position, plus the decoder's counter
// from the pack's initial state.
TEST_F(PocketTtsSynthesisTest, TextThroughEachPlacementGivesTheFramesTheEndOfSpeechRuleAllows) {
    const std::string text = "hello world";
    for (const auto placement : allPlacements) {
        SCOPED_TRACE(std::string(rawValue(placement)));
        const auto models = store(placement);
        const int frames = expectedFrames(*models, text, 4, 40);
        const int start = startPosition(*models, text, 4);
        ASSERT_GT(frames, 2);

        const auto streamed = Synthesizer::withModelStore(models, [&] {
            return drain(Synthesizer::synthesizeStreaming(text, std::string("alba"), 0.0f, 7, 50, PocketTtsLanguage::english));
        });
        ASSERT_EQ(static_cast<int>(streamed.size()), frames);
        std::vector<float> latent(32, 0.25f);
        for (int step = 0; step < 2; ++step) {
            latent = PocketTtsTestBundles::expectedLatent(latent, start + step, std::vector<float>(32, 0.0f));
            const auto& frame = streamed[static_cast<std::size_t>(step)];
            ASSERT_EQ(frame.samples.size(), 1920u);
            EXPECT_FLOAT_EQ(frame.samples[0], latent[0] + PocketTtsTestBundles::initialFrameCounter + static_cast<float>(step));
            EXPECT_FLOAT_EQ(frame.samples[1919], latent[31] + PocketTtsTestBundles::initialFrameCounter + static_cast<float>(step));
        }
        for (int k = 0; k < frames; ++k) {
            EXPECT_EQ(streamed[static_cast<std::size_t>(k)].frameIndex, k);
            EXPECT_EQ(streamed[static_cast<std::size_t>(k)].chunkIndex, 0);
            EXPECT_EQ(streamed[static_cast<std::size_t>(k)].chunkCount, 1);
        }
        // The stateful placement streams through a session, whose frames carry utterance 0.
        EXPECT_EQ(streamed.front().utteranceIndex, placement == PocketTtsModelPlacement::aneState ? std::optional<int>(0) : std::nullopt);

        const auto result = Synthesizer::withModelStore(models, [&] {
            return Synthesizer::synthesize(text, std::string("alba"), 0.0f, 7, false, 50, PocketTtsLanguage::english);
        });
        EXPECT_EQ(result.frameCount, frames);
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(frames) * 1920);
        EXPECT_EQ(result.samples[0], streamed[0].samples[0]);
        ASSERT_EQ(result.audio.size(), 44 + result.samples.size() * 2);
        EXPECT_EQ(std::string(result.audio.begin(), result.audio.begin() + 4), "RIFF");
        // Asked for, the post-filters shape the one-shot samples: the 80 Hz rumble filter, then
        // the 6 kHz de-esser.
        const auto filtered = Synthesizer::withModelStore(models, [&] {
            return Synthesizer::synthesize(text, std::string("alba"), 0.0f, 7, true, 50, PocketTtsLanguage::english);
        });
        std::vector<float> expectedFiltered = result.samples;
        AudioPostProcessor::removeRumble(expectedFiltered, 24000.0f, 80.0f);
        AudioPostProcessor::deEss(expectedFiltered, 24000.0f, 6000.0f, -3.0f);
        EXPECT_EQ(filtered.samples, expectedFiltered);
        EXPECT_NE(filtered.samples, result.samples);

        const auto session = Synthesizer::withModelStore(models, [&] {
            return Synthesizer::makeSession(models->voiceData("alba"), 0.0f, 7, PocketTtsLanguage::english);
        });
        auto sessionFrames = session->frames();
        session->enqueue("  hello world\n");
        session->finish();
        const auto spoken = drain(std::move(sessionFrames));
        ASSERT_EQ(static_cast<int>(spoken.size()), frames);
        EXPECT_EQ(spoken.front().samples, streamed.front().samples);
        EXPECT_EQ(spoken.back().utteranceIndex, 0);
    }
}

// A decoder state that is no number (a damaged initial state) makes every sample of a frame
// infinite or NaN: the frame fails the stream in every placement, and nothing is delivered.
TEST_F(PocketTtsSynthesisTest, AFrameWithSamplesThatAreNotFiniteFailsTheStream) {
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        float counter;
        const char* shown;
    } cases[] = {{infinity, "inf"}, {-infinity, "-inf"}, {std::numeric_limits<float>::quiet_NaN(), "nan"}};
    for (const auto placement : allPlacements) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(rawValue(placement)) + " " + c.shown);
            fs::remove_all(languageRoot());
            PocketTtsTestBundles::writeLanguagePack(languageRoot(), placement);
            std::ofstream(languageRoot() / "constants_bin" / "mimi_init_state" / "attn0_offset.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(&c.counter), sizeof c.counter);
            const auto models = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, root(), PocketTtsPrecision::fp16, placement);
            models->loadIfNeeded();
            const std::string expected = std::string("Mimi decoder gave audio whose sample 0 of 1920 is ") + c.shown;
            int frames = 0;
            try {
                auto stream = Synthesizer::withModelStore(models, [&] {
                    return Synthesizer::synthesizeStreaming("hello world", std::string("alba"), 0.0f, 7, 50, PocketTtsLanguage::english);
                });
                while (stream.next()) ++frames;
                ADD_FAILURE() << "no failure";
            } catch (const PocketTTSError& error) {
                EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
                EXPECT_EQ(error.message(), expected);
            }
            EXPECT_EQ(frames, 0);
            try {
                Synthesizer::withModelStore(models, [&] {
                    return Synthesizer::synthesize("hello world", std::string("alba"), 0.0f, 7, false, 50, PocketTtsLanguage::english);
                });
                ADD_FAILURE() << "no failure";
            } catch (const PocketTTSError& error) {
                EXPECT_EQ(error.message(), expected);
            }
        }
    }
}

// Frames within the float range pass the decoder's check, yet near its limit (0, then the largest
// float, …) they overflow in the rumble filter. A one-shot with the post-filters refuses them,
// naming the first sample the filters spoiled; without the filters they come back as they are.
TEST_F(PocketTtsSynthesisTest, PostFiltersThatOverflowFailTheOneShot) {
    const float largest = std::numeric_limits<float>::max();
    const struct {
        float sign;
        const char* shown;
    } cases[] = {{1.0f, "inf"}, {-1.0f, "-inf"}};
    for (const auto placement : allPlacements) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(rawValue(placement)) + " " + c.shown);
            fs::remove_all(languageRoot());
            PocketTtsTestBundles::writeLanguagePack(languageRoot(), placement);
            // The first latent is half of bos_emb; the decoder's counter shifts it to 0, then the largest float.
            std::vector<float> bos(32, c.sign * largest);
            bos[0] = -bos[0];
            const float counter = c.sign * largest / 2;
            std::ofstream(languageRoot() / "constants_bin" / "bos_emb.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(bos.data()), static_cast<std::streamsize>(bos.size() * sizeof(float)));
            std::ofstream(languageRoot() / "constants_bin" / "mimi_init_state" / "attn0_offset.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(&counter), sizeof counter);
            const auto models = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, root(), PocketTtsPrecision::fp16, placement);
            models->loadIfNeeded();
            const auto oneShot = [&](bool deEss) {
                return Synthesizer::withModelStore(models, [&] {
                    return Synthesizer::synthesize("hello world", std::string("alba"), 0.0f, 7, deEss, 50, PocketTtsLanguage::english);
                });
            };
            const auto plain = oneShot(false);
            ASSERT_GE(plain.samples.size(), 1920u);
            EXPECT_EQ(plain.samples[0], 0.0f);
            EXPECT_EQ(plain.samples[1], c.sign * largest);
            try {
                oneShot(true);
                ADD_FAILURE() << "no failure";
            } catch (const PocketTTSError& error) {
                EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
                EXPECT_EQ(error.message(), "Rumble filter and de-esser gave audio whose sample 2 of " + std::to_string(plain.samples.size()) + " is " +
                                               c.shown);
            }
        }
    }
}

// One seed gives the same noise in every mode: sessions of one seed speak the same samples in
// the separate-model and the stateful placements, across texts and their discarded steps.
TEST_F(PocketTtsSynthesisTest, OneSeedGivesTheSameNoiseInEveryMode) {
    std::vector<std::vector<Frame>> spoken;
    for (const auto placement : allPlacements) {
        const auto models = store(placement);
        const auto session = Synthesizer::withModelStore(models, [&] {
            return Synthesizer::makeSession(models->voiceData("alba"), 0.7f, 1234, PocketTtsLanguage::english);
        });
        auto frames = session->frames();
        session->enqueue("hello world");
        session->enqueue("   ");
        session->enqueue("world hello, hello");
        session->finish();
        spoken.push_back(drain(std::move(frames)));
    }
    ASSERT_FALSE(spoken[0].empty());
    EXPECT_EQ(spoken[0].back().utteranceIndex, 1);
    for (std::size_t mode = 1; mode < spoken.size(); ++mode) {
        ASSERT_EQ(spoken[mode].size(), spoken[0].size()) << "mode " << mode;
        for (std::size_t k = 0; k < spoken[0].size(); ++k) {
            EXPECT_EQ(spoken[mode][k].utteranceIndex, spoken[0][k].utteranceIndex);
            for (std::size_t s = 0; s < 1920; s += 97) EXPECT_NEAR(spoken[mode][k].samples[s], spoken[0][k].samples[s], 1e-5f) << mode << " " << k;
        }
    }
    // And the noise is there: another seed moves the samples.
    const auto models = store(PocketTtsModelPlacement::gpu);
    const auto other = Synthesizer::withModelStore(models, [&] {
        return drain(Synthesizer::synthesizeStreaming("hello world", std::string("alba"), 0.7f, 99, 50, PocketTtsLanguage::english));
    });
    EXPECT_NE(other.front().samples[0], spoken[0].front().samples[0]);
}

// The int8 precision loads the int8 transformer step and speaks as the fp16 one does.
TEST_F(PocketTtsSynthesisTest, Int8PrecisionSpeaksThroughItsOwnStep) {
    const auto fp16 = store(PocketTtsModelPlacement::gpu);
    const auto expected = Synthesizer::withModelStore(fp16, [&] {
        return drain(Synthesizer::synthesizeStreaming("hello world", std::string("alba"), 0.0f, 1, 50, PocketTtsLanguage::english));
    });
    fs::remove_all(languageRoot() / "flowlm_step.mlmodelc");
    auto int8 = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, root(), PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu);
    int8->loadIfNeeded();
    const auto frames = Synthesizer::withModelStore(int8, [&] {
        return drain(Synthesizer::synthesizeStreaming("hello world", std::string("alba"), 0.0f, 1, 50, PocketTtsLanguage::english));
    });
    ASSERT_EQ(frames.size(), expected.size());
    EXPECT_EQ(frames.back().samples, expected.back().samples);
}

// A failure in the second chunk delivers every frame of the first, then the error. Here the
// second chunk's conditioning would pass the 512-position cache: refused before any model call.
TEST_F(PocketTtsSynthesisTest, FailureInTheSecondChunkDeliversTheFirst) {
    PocketTtsTestBundles::Options options;
    options.voicePositions = 490;
    options.eosPosition = 600;
    for (const auto placement : allPlacements) {
        SCOPED_TRACE(std::string(rawValue(placement)));
        const auto models = store(placement, options);
        const std::string first = "hello.";
        // The second sentence (24 tokens) is a chunk of its own within the limit of 25.
        const std::string text = first + " abcdefghijklmnopqrstuvw";
        auto stream = Synthesizer::withModelStore(models, [&] {
            return Synthesizer::synthesizeStreaming(text, std::string("alba"), 0.0f, 3, 25, PocketTtsLanguage::english);
        });
        int frames = 0;
        try {
            while (auto frame = stream.next()) {
                EXPECT_EQ(frame->chunkIndex, 0);
                EXPECT_EQ(frame->chunkCount, 2);
                ++frames;
            }
            ADD_FAILURE() << "the second chunk did not fail";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
            EXPECT_NE(error.message().find("512-position cache"), std::string::npos) << error.message();
        }
        EXPECT_EQ(frames, std::min(Synthesizer::estimateMaxFrames(first), 512 - startPosition(*models, first, 490)));
    }
}

// The frame loop stops at the cache positions left and ends the chunk normally.
TEST_F(PocketTtsSynthesisTest, FrameLoopStopsAtThePositionsLeft) {
    PocketTtsTestBundles::Options options;
    options.voicePositions = 500;
    options.eosPosition = 900;
    for (const auto placement : allPlacements) {
        SCOPED_TRACE(std::string(rawValue(placement)));
        const auto models = store(placement, options);
        std::vector<Frame> frames;
        const std::string log = testsupport::captureDescriptor(2, [&] {
            frames = Synthesizer::withModelStore(models, [&] {
                return drain(Synthesizer::synthesizeStreaming("hello world", std::string("alba"), 0.0f, 3, 50, PocketTtsLanguage::english));
            });
        });
        const int left = 512 - startPosition(*models, "hello world", 500);
        EXPECT_EQ(static_cast<int>(frames.size()), left);
        EXPECT_NE(log.find("stopped after " + std::to_string(left) + " frames: the 512-position cache is full"), std::string::npos) << log;
    }
}

// Dropping a stream stops its producer after the step in progress: a run cut after its first
// frame never starts the later chunks of its text, where the whole run speaks every one (the
// producer logs each chunk as it starts it).
TEST_F(PocketTtsSynthesisTest, DroppingAStreamStopsItsProducer) {
    PocketTtsTestBundles::Options options;
    options.eosPosition = 900;
    const auto models = store(PocketTtsModelPlacement::gpu, options);
    const std::string text = "hello world. hello world. hello world. hello world. hello world.";
    const auto run = [&](bool whole) {
        int frames = 0;
        const std::string log = testsupport::captureSystemLog([&] {
            auto stream = Synthesizer::withModelStore(models, [&] {
                return Synthesizer::synthesizeStreaming(text, std::string("alba"), 0.7f, 5, 4, PocketTtsLanguage::english);
            });
            while (stream.next() && (whole || frames == 0)) ++frames;
            auto dropped = std::move(stream);
        });
        // "Stream chunk 2/5: '…'" starts a chunk; "Stream chunk 2 EOS at step …" does not.
        const std::regex started("Stream chunk [0-9]+/");
        const auto chunks = std::distance(std::sregex_iterator(log.begin(), log.end(), started), std::sregex_iterator());
        return std::pair{frames, static_cast<int>(chunks)};
    };
    int maxFrames = 0;
    for (const Synthesizer::TextChunk& chunk : Synthesizer::chunkTextWithMetadata(text, *models->constants().tokenizer, 4, PocketTtsLanguage::english))
        maxFrames += Synthesizer::estimateMaxFrames(chunk.text);
    const auto [allFrames, allChunks] = run(true);
    const auto [cutFrames, cutChunks] = run(false);
    EXPECT_GE(allChunks, 4);
    EXPECT_EQ(allFrames, maxFrames);
    EXPECT_EQ(cutFrames, 1);
    EXPECT_LE(cutChunks, allChunks / 2);
}

// Session lifecycle: texts queued before finish() are all spoken in order; cancel() on an idle
// session ends its stream normally and later texts are dropped; a stream dropped by its reader
// cancels the session.
TEST_F(PocketTtsSynthesisTest, SessionsSpeakQueuedTextsAndStopOnCancel) {
    const auto models = store(PocketTtsModelPlacement::gpu);
    const auto make = [&] {
        return Synthesizer::withModelStore(models, [&] {
            return Synthesizer::makeSession(models->voiceData("alba"), 0.0f, 1, PocketTtsLanguage::english);
        });
    };
    auto session = make();
    auto frames = session->frames();
    for (const char* text : {"hello", "\n", "world", "hello world"}) session->enqueue(text);
    session->finish();
    std::vector<int> utterances;
    for (const auto& frame : drain(std::move(frames)))
        if (utterances.empty() || utterances.back() != *frame.utteranceIndex) utterances.push_back(*frame.utteranceIndex);
    EXPECT_EQ(utterances, (std::vector<int>{0, 1, 2}));
    session->finish();
    session->cancel();

    auto idle = make();
    auto idleFrames = idle->frames();
    idle->cancel();
    idle->enqueue("hello");
    EXPECT_FALSE(idleFrames.next().has_value());
    EXPECT_THROW(idle->frames(), PocketTTSError);

    // The drop cancels: a text queued after it is never spoken, even given time to be.
    const std::string log = testsupport::captureSystemLog([&] {
        auto dropped = make();
        dropped->enqueue("hello world");
        { auto taken = dropped->frames(); }
        dropped->enqueue("after the drop");
        dropped->finish();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        dropped->cancel();
    });
    EXPECT_EQ(log.find("after the drop"), std::string::npos) << log;

    // A reader dropping the stream while several threads cancel: every call returns, once.
    for (int round = 0; round < 20; ++round) {
        auto racing = make();
        auto stream = racing->frames();
        racing->enqueue("hello world");
        std::vector<std::jthread> cancels;
        for (int i = 0; i < 4; ++i) cancels.emplace_back([&] { racing->cancel(); });
        { auto taken = std::move(stream); }
    }
}

// The store counts as loaded only when every step succeeded, and a retry redoes what is missing.
TEST_F(PocketTtsSynthesisTest, StoreLoadedOnlyWhenEveryStepSucceeded) {
    PocketTtsTestBundles::writeLanguagePack(languageRoot(), PocketTtsModelPlacement::gpu);
    const auto tokenizer = languageRoot() / "constants_bin" / "tokenizer.model";
    fs::rename(tokenizer, scratch / "tokenizer.model");
    PocketTtsManager manager("alba", PocketTtsLanguage::english, root());
    EXPECT_ANY_THROW(manager.initialize());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_ANY_THROW(manager.initialize());
    fs::rename(scratch / "tokenizer.model", tokenizer);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.synthesize("hello", std::nullopt, 0.0f, false).empty());
}

// synthesizeToFile synthesizes first and replaces the file only with new audio: a failed
// synthesis keeps the old file.
TEST_F(PocketTtsSynthesisTest, SynthesizeToFileKeepsTheOldFileWhenSynthesisFails) {
    PocketTtsTestBundles::writeLanguagePack(languageRoot(), PocketTtsModelPlacement::gpu);
    PocketTtsManager manager("alba", PocketTtsLanguage::english, root());
    const auto target = scratch / "speech.wav";
    std::ofstream(target) << "old";
    EXPECT_THROW(manager.synthesizeToFile("hello", target), PocketTTSError);
    manager.initialize();
    EXPECT_ANY_THROW(manager.synthesizeToFile("hello", target, std::string("nobody")));
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    manager.synthesizeToFile("hello", target);
    EXPECT_GT(fs::file_size(target), 44u);
    EXPECT_EQ(scratch.entries().size(), 2u);  // the root and the file: no temporary left
}

// Audio and voices are written only to files: a folder passed as the target is refused with an
// error naming it, and it keeps everything in it.
TEST_F(PocketTtsSynthesisTest, UserFacingWritesRefuseAFolderAndKeepIt) {
    PocketTtsTestBundles::writeLanguagePack(languageRoot(), PocketTtsModelPlacement::gpu);
    const mode_t umask = ::umask(022);
    PocketTtsManager manager("alba", PocketTtsLanguage::english, root());
    manager.initialize();
    const auto folder = scratch / "Notes";
    fs::create_directories(folder);
    std::ofstream(folder / "meeting.txt") << "precious";
    const PocketTtsVoiceData voice{std::vector<float>(1024, 0.5f), 1, nullptr};
    const std::function<void()> writes[] = {[&] { manager.synthesizeToFile("hello", folder); },
                                            [&] { manager.saveClonedVoice(voice, folder); }};
    for (const auto& write : writes) {
        try {
            write();
            ADD_FAILURE();
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), folder);
        }
        std::ifstream kept(folder / "meeting.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
    }
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"Notes", "root"}));
    // The files a caller names get the mode a plain create gives, not a private one.
    manager.synthesizeToFile("hello", scratch / "speech.wav");
    manager.saveClonedVoice(voice, scratch / "speaker.voice");
    ::umask(umask);
    for (const char* name : {"speech.wav", "speaker.voice"})
        EXPECT_EQ(fs::status(scratch / name).permissions() & fs::perms::mask, static_cast<fs::perms>(0644)) << name;
}

// The manager checks its state and bad temperatures before any work.
TEST_F(PocketTtsSynthesisTest, ManagerRefusesUninitializedCallsAndBadTemperatures) {
    PocketTtsTestBundles::writeLanguagePack(languageRoot(), PocketTtsModelPlacement::gpu);
    PocketTtsManager manager("alba", PocketTtsLanguage::english, root());
    try {
        manager.synthesize("hello");
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.description(), "Model PocketTTS model not initialized not found");
    }
    manager.initialize();
    for (const float temperature : {-0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_THROW(manager.synthesizeStreaming("hello", std::nullopt, temperature), PocketTTSError);
    manager.cleanup();
    EXPECT_THROW(manager.makeSession(), PocketTTSError);
    manager.initialize();
    manager.setDefaultVoice("nobody");
    EXPECT_ANY_THROW(manager.synthesize("hello"));
    EXPECT_FALSE(manager.synthesize("hello", std::string("alba")).empty());
}

}  // namespace
}  // namespace vocalith
