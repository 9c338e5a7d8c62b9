/*
 * Tests the StyleTTS2 manager end to end against a test hub. It covers the text, IPA, id and mel
 * entry points, reference recording checks and bucket fetching on first need. It also covers
 * cleanup and reinitialization, an unreadable lexicon, and recovery from damaged
 * grapheme-to-phoneme bundles. Each test publishes the stages and bundles first. It then builds a
 * manager on the default asset root through initialize, or on a caller's folder through
 * downloadAndCreate. Expected audio comes from the fixture's model of the test stages, fed with
 * the manager's own mel of the reference recording.
 */
#include "StyleTTS2HubFixture.hpp"

#include "Support/AssetDamage.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {
namespace {

using Bundles = testsupport::StyleTTS2TestBundles;

// A manager on the default asset root of the fixture's home, fetching everything from the test
// hub, with a one-second reference recording at 24 kHz.
class StyleTTS2ManagerTest : public testing::StyleTTS2HubFixture {
protected:
    void SetUp() override {
        StyleTTS2HubFixture::SetUp();
        // 24000 samples at 24 kHz of a 220 Hz sine at amplitude 0.3, well within the ±1000 sample
        // bound checked later.
        testsupport::writeFloatWav(reference, testsupport::sineWave(220, 24000, 24000, 0.3f), 24000, 1);
    }

    // Runs the call and returns the StyleTTS2Error case it throws. A call that throws nothing is
    // recorded as a test failure, and corruptedModel is returned.
    template <typename Call>
    static StyleTTS2Error::Case caseOf(Call call) {
        try {
            call();
        } catch (const StyleTTS2Error& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no StyleTTS2Error";
        return StyleTTS2Error::Case::corruptedModel;
    }

    // The samples the test stages give for the ids, the reference recording and the settings.
    std::vector<float> expected(StyleTTS2Manager& manager, const std::vector<int32_t>& ids, float alpha, float beta, uint64_t seed) {
        // Takes the mel from the manager itself, so it needs an initialized manager.
        return expectedSamples(manager.referenceMel(reference).values, ids, alpha, beta, seed);
    }


    std::filesystem::path reference = data / "reference.wav";
};

TEST_F(StyleTTS2ManagerTest, TextIpaAndIdsWithAReferenceRecording) {
    publish();
    // std::nullopt selects the default asset root under the fixture's home.
    auto manager = StyleTTS2Manager::downloadAndCreate(std::nullopt, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager->isAvailable());
    // One second at 24 kHz gives 81 mel frames.
    EXPECT_EQ(manager->referenceMel(reference).frames, 81);
    // "hello" and "world" from the lexicon, "StyleTTS" from its case-sensitive map, "cat" from the
    // grapheme-to-phoneme model.
    const std::string ipa = "h\u0259lo\u028A , w\u025C\u0279ld sta\u026Al k\u00E6t !";
    const std::vector<int32_t> ids = StyleTTS2TextCleaner::encode(ipa, true);
    const std::vector<float> fromText = manager->synthesize("Hello, world StyleTTS cat!", reference, 0.3f, 0.7f, 9);
    expectNear(fromText, expected(*manager, ids, 0.3f, 0.7f, 9));
    // The IPA, the ids with the file and the ids with the mel must match the text's samples bit
    // for bit. Only the text result is checked against the fixture within tolerance.
    EXPECT_EQ(manager->synthesizeIpa(ipa, reference, 0.3f, 0.7f, 9), fromText);
    EXPECT_EQ(manager->synthesize(ids, reference, 0.3f, 0.7f, 9), fromText);
    const StyleTTS2MelExtractor::Mel mel = manager->referenceMel(reference);
    EXPECT_EQ(manager->synthesize(ids, mel.values, mel.frames, 0.3f, 0.7f, 9), fromText);
    EXPECT_EQ(StyleTTS2Manager::computeUnitsName(coreml::MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
}

// A caller's folder on a fresh machine: the grapheme-to-phoneme model loads from the folder its
// assets were fetched into, and nothing of it lands under the default root.
TEST_F(StyleTTS2ManagerTest, ACallersFolderHoldsTheGraphemeToPhonemeModel) {
    publish();
    const std::filesystem::path folder = data / "mine";
    // This manager's assets go under the caller's folder, and the checks below show the kokoro
    // assets land there too.
    auto manager = StyleTTS2Manager::downloadAndCreate(folder, coreml::MLComputeUnits::cpuOnly);
    const std::vector<int32_t> ids = StyleTTS2TextCleaner::encode("h\u0259lo\u028A k\u00E6t", true);
    expectNear(manager->synthesize("hello cat", reference, 0.3f, 0.7f, 9), expected(*manager, ids, 0.3f, 0.7f, 9));
    EXPECT_TRUE(std::filesystem::exists(folder / "kokoro" / "g2p_vocab.json"));
    EXPECT_FALSE(std::filesystem::exists(assetRoot() / "kokoro" / "g2p_vocab.json"));
}

TEST_F(StyleTTS2ManagerTest, LongInputsFetchTheirBucketOnFirstNeed) {
    publish();
    StyleTTS2Manager manager;
    manager.initialize();
    // initialize leaves the 128 bucket unfetched.
    EXPECT_FALSE(std::filesystem::exists(styleFolder() / "bert_fp16_t128.mlmodelc" / "model.mil"));
    std::vector<int32_t> ids(100);
    // 100 ids cycling through 17 to 66 are more than the 64 bucket takes, so only the t128 stages
    // are fetched.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(17 + i % 50);
    expectNear(manager.synthesize(ids, reference, 0.5f, 0.5f, 3), expected(manager, ids, 0.5f, 0.5f, 3));
    EXPECT_TRUE(std::filesystem::exists(styleFolder() / "bert_fp16_t128.mlmodelc" / "model.mil"));
    EXPECT_TRUE(std::filesystem::exists(styleFolder() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.mil"));
    EXPECT_FALSE(std::filesystem::exists(styleFolder() / "bert_fp16_t64.mlmodelc" / "model.mil"));
}

TEST_F(StyleTTS2ManagerTest, NothingRunsBeforeInitialize) {
    StyleTTS2Manager manager;
    const std::vector<int32_t> ids = {0, 20};
    const std::vector<float> mel(80, 0.0f);
    // Every entry point refuses before initialize, even with a valid mel, and nothing is requested
    // from the hub.
    EXPECT_EQ(caseOf([&] { manager.synthesize(ids, mel, 1); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(caseOf([&] { manager.referenceMel(reference); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(caseOf([&] { manager.synthesizeIpa("h\u0259", reference); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(caseOf([&] { manager.synthesize(std::string("hello"), reference); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(StyleTTS2ManagerTest, AReferenceThatIsNotAudio) {
    publish();
    StyleTTS2Manager manager;
    manager.initialize();
    writeFile(data / "notes.wav", "these are no samples at all");
    const std::vector<int32_t> ids = {0, 20};
    // A file of text and a file that does not exist both fail as unsupportedReferenceAudio, with
    // messages starting with the fixed prefix.
    for (const auto& file : {data / "notes.wav", data / "missing.wav"}) {
        try {
            manager.synthesize(ids, file);
            ADD_FAILURE() << "no failure";
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::unsupportedReferenceAudio);
            EXPECT_EQ(std::string(error.what()).rfind("StyleTTS2 reference audio could not be loaded: ", 0), 0u) << error.what();
        }
    }
}

// A recording with a NaN, infinite or enormous sample would give a NaN style and NaN audio:
// refused. A loud one within the bound speaks.
TEST_F(StyleTTS2ManagerTest, AReferenceWithSamplesThatAreNotFiniteOrEnormous) {
    publish();
    StyleTTS2Manager manager;
    manager.initialize();
    const std::vector<int32_t> ids = {0, 20};
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* shown;  // empty: spoken
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"}, {infinity, "inf"}, {-infinity, "-inf"}, {1e10f, "1e+10"},
                 {1e19f, "1e+19"}, {1e30f, "1e+30"}, {-1e30f, "-1e+30"}, {1001.0f, "1001"}, {1000.0f, ""}, {-1000.0f, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<float> samples = testsupport::sineWave(220, 24000, 24000, 0.3f);
        // One sample is replaced. The message names it as sample 1000 of 24000 and prints the
        // value as in shown.
        samples[1000] = c.value;
        testsupport::writeFloatWav(data / "bad.wav", samples, 24000, 1);
        // Exactly ±1000 lies within the bound and must give finite audio, while 1001 is refused.
        if (std::string(c.shown).empty()) {
            const std::vector<float> audio = manager.synthesize(ids, data / "bad.wav");
            EXPECT_FALSE(audio.empty());
            EXPECT_TRUE(std::ranges::all_of(audio, [](float sample) { return std::isfinite(sample); }));
            continue;
        }
        // Both synthesis and referenceMel must refuse with the same message.
        for (const auto& call : std::vector<std::function<void()>>{[&] { manager.synthesize(ids, data / "bad.wav"); },
                                                                   [&] { manager.referenceMel(data / "bad.wav"); }}) {
            try {
                call();
                ADD_FAILURE() << "no failure";
            } catch (const StyleTTS2Error& error) {
                EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::unsupportedReferenceAudio);
                EXPECT_EQ(error.what(), std::string("StyleTTS2 reference audio could not be loaded: reference audio at bad.wav: sample 1000 of "
                                                    "24000 is ") +
                                            c.shown + "; samples must be finite and within ±1000");
            }
        }
    }
}

TEST_F(StyleTTS2ManagerTest, CleanupThenInitialize) {
    publish();
    StyleTTS2Manager manager;
    manager.initialize();
    const std::vector<int32_t> ids = {0, 30, 31};
    // Output from the first initialize, which the second initialize must reproduce from the cached
    // assets.
    const std::vector<float> before = manager.synthesize(ids, reference);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(caseOf([&] { manager.synthesize(ids, reference); }), StyleTTS2Error::Case::notInitialized);
    hub.clearRequests();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // The assets already lie in the asset root, so the second initialize fetches no file.
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ(manager.synthesize(ids, reference), before);
}

TEST_F(StyleTTS2ManagerTest, AnUnreadableLexiconFallsBackToTheModel) {
    publish();
    // Written before initialize so the manager finds a lexicon cache it cannot parse. Initialize
    // must still succeed.
    writeFile(assetRoot() / "kokoro" / "us_lexicon_cache.json", "{ not json");
    StyleTTS2Manager manager;
    manager.initialize();
    // Without the lexicon, "hello" stays as spelled in the expected IPA and "cat" comes from the
    // model.
    const std::vector<int32_t> ids = StyleTTS2TextCleaner::encode("hello k\u00E6t", true);
    expectNear(manager.synthesize("hello cat", reference, 1, 1, 2), expected(manager, ids, 1, 1, 2));
    // Text the model cannot phonemize fails as phonemizationFailed.
    EXPECT_EQ(caseOf([&] { manager.synthesize(std::string("zzz"), reference); }), StyleTTS2Error::Case::phonemizationFailed);
}

TEST_F(StyleTTS2ManagerTest, AFailedDownloadEndsInitialize) {
    // A 404 on the listing of the compiled stages is enough for initialize to fail as
    // downloadFailed.
    hub.injectFault(testing::TestHub::listingPath(styleRepository, "iteration_3/compiled"), testing::TestHub::Fault::httpStatus(404, -1));
    StyleTTS2Manager manager;
    EXPECT_EQ(caseOf([&] { manager.initialize(); }), StyleTTS2Error::Case::downloadFailed);
    EXPECT_FALSE(manager.isAvailable());
}

// A grapheme-to-phoneme bundle damaged in the cache (weights cut to ten bytes or to none, a
// program of noise) is fetched again, alone and once, and the model speaks; the next start asks
// the hub for nothing. A hub serving the same damage gives the load's error, again on the next
// start; offline, the error stands and nothing is deleted.
TEST_F(StyleTTS2ManagerTest, ADamagedGraphemeToPhonemeBundleIsFetchedAgainOnce) {
    using testsupport::AssetDamage;
    const struct {
        const char* label;
        std::string bundle;
        std::string damaged;  // below the bundle
        AssetDamage damage;
        // Each start fetches the damaged file once from a hub serving the damage, unless the hub
        // lists it as empty: such a file is written without a request.
        size_t fetchesPerStart;
    } cases[] = {
        {"decoder weights cut to ten bytes", "G2PDecoder.mlmodelc", "weights/weight.bin", AssetDamage::tenBytes, 1},
        {"empty decoder weights", "G2PDecoder.mlmodelc", "weights/weight.bin", AssetDamage::empty, 0},
        {"encoder program of noise", "G2PEncoder.mlmodelc", "model.mil", AssetDamage::garbled, 1},
    };
    publish();
    // A caller's folder gives each start a model of its own: "cat" comes from that model.
    const auto speak = [&](const std::filesystem::path& folder) {
        // Each call builds a new manager on the given folder, so each is a separate start that
        // checks and loads that folder's assets.
        return StyleTTS2Manager::downloadAndCreate(folder, coreml::MLComputeUnits::cpuOnly)->synthesize("cat", reference, 0.3f, 0.7f, 9);
    };
    const std::filesystem::path good = data / "good";
    // Output from an undamaged folder, which every damaged copy must reproduce once its bundle is
    // fetched again.
    const std::vector<float> expected = speak(good);
    int round = 0;
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.label);
        const std::filesystem::path folder = data / ("cache" + std::to_string(++round));
        const std::filesystem::path damaged = folder / "kokoro" / damage.bundle / damage.damaged;
        // Each case starts from a copy of the good folder, so only the one damaged file differs.
        testsupport::copyFolder(good, folder);
        testsupport::damageAsset(damaged, damage.damage);
        hub.clearRequests();
        EXPECT_EQ(speak(folder), expected);
        const std::string bundlePath = testing::TestHub::filePath(kokoroRepository, damage.bundle + "/");
        // The damaged file is requested exactly once, and nothing outside its bundle is fetched.
        EXPECT_EQ(hub.requestCount(bundlePath + damage.damaged), 1u);
        expectOnlyFetchedBelow(bundlePath);
        hub.clearRequests();
        // The repaired folder now loads without asking the hub for anything.
        EXPECT_EQ(speak(folder), expected);
        EXPECT_TRUE(hub.requests().empty());

        // Now the hub serves the same damage. The local file is damaged again, and two starts must
        // each fail with an error naming the bundle. Only requests for the damaged file are
        // counted.
        const size_t fetches = fetchesFromDamagedHub(
            kokoroRepository, data / "hub-kokoro", damage.bundle + "/" + damage.damaged, damage.damage,
            [&] {
                testsupport::damageAsset(damaged, damage.damage);
                expectEachLoadFails<std::exception>(2, [&] { speak(folder); }, [&](const std::exception& error) {
                    EXPECT_NE(std::string(error.what()).find(damage.bundle), std::string::npos) << error.what();
                });
            },
            [&](const std::string& path) { return path.ends_with(damage.bundle + "/" + damage.damaged); });
        // Two starts each fetch the file once, except when the hub lists it as empty, as with the
        // empty weights.
        EXPECT_EQ(fetches, 2 * damage.fetchesPerStart);

        const auto bytes = std::filesystem::file_size(damaged);
        // Offline, the load fetches nothing, and the unchanged size shows the damaged file was not
        // deleted.
        expectOfflineLoadFetchesNothing([&] { speak(folder); });
        EXPECT_EQ(std::filesystem::file_size(damaged), bytes);
    }
}

}  // namespace
}  // namespace vocalith
