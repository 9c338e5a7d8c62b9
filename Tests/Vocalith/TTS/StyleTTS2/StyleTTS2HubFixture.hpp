#pragma once

#include "Support/G2PTestBundles.hpp"
#include "Support/StyleTTS2TestBundles.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2ModelStore.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace vocalith::testing {

// The test hub serving the StyleTTS2 test stages and bucket twins under the real repository and
// sub-path, and the English grapheme-to-phoneme bundles with a small lexicon under Kokoro's;
// the synthesis asset root lies in the fixture's home folder.
class StyleTTS2HubFixture : public HubFixture {
protected:
    static constexpr const char* styleRepository = "Brackwater/StyleTTS-2-coreml";
    static constexpr const char* kokoroRepository = "Brackwater/kokoro-82m-coreml";

    void SetUp() override {
        HubFixture::SetUp();
        env.unset("CI");
    }

    // Publishes the stages (one of them faulty when asked) and the three buckets.
    void publish(testsupport::StyleTTS2TestBundles::Fault fault = testsupport::StyleTTS2TestBundles::Fault::none) {
        const std::filesystem::path compiled = data / "hub-styletts2" / "iteration_3" / "compiled";
        testsupport::StyleTTS2TestBundles::writeDefaultStages(compiled, fault);
        for (const int bucket : {64, 128, 256}) testsupport::StyleTTS2TestBundles::writeBucket(compiled, bucket);
        hub.serveFolder(styleRepository, data / "hub-styletts2");
        const std::filesystem::path kokoro = data / "hub-kokoro";
        testsupport::G2PTestBundles::writeEnglishFolder(kokoro);
        writeFile(kokoro / "us_lexicon_cache.json",
                  R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"], "odd": ["€"]},
                      "caseSensitive": {"StyleTTS": ["s", "t", "I", "l"]}})");
        hub.serveFolder(kokoroRepository, kokoro);
    }

    // The bundle programs fetched, in order: one per bundle the hub sent.
    std::vector<std::string> programRequests() const {
        std::vector<std::string> programs;
        for (const std::string& path : fileRequests()) {
            if (path.ends_with("/model.mil")) programs.push_back(path);
        }
        return programs;
    }
    static std::string programPath(const std::string& bundle) {
        return TestHub::filePath(styleRepository, "iteration_3/compiled/" + bundle + "/model.mil");
    }

    std::filesystem::path assetRoot() const { return data / "home" / ".cache" / "vocalith" / "Models"; }
    std::filesystem::path styleFolder() const { return assetRoot() / "styletts2"; }

    // The samples the test stages give for the ids, a reference mel and the blend settings.
    static std::vector<float> expectedSamples(const std::vector<float>& mel, const std::vector<int32_t>& ids, float alpha,
                                              float beta, uint64_t seed) {
        using Bundles = testsupport::StyleTTS2TestBundles;
        const std::vector<float> refS = Bundles::referenceStyle(mel);
        const int64_t t = ids.size() <= 57 ? 57 : StyleTTS2ModelStore::resolveBucket(static_cast<int64_t>(ids.size()));
        const std::vector<float> sPred = Bundles::samplerStyle(ids, t, seed, refS);
        return Bundles::samples(ids, alpha * sPred[0] + (1 - alpha) * refS[0], beta * sPred[128] + (1 - beta) * refS[128]);
    }

    static void expectNear(const std::vector<float>& actual, const std::vector<float>& wanted) {
        ASSERT_EQ(actual.size(), wanted.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            if (std::abs(actual[i] - wanted[i]) > 2e-4f) {
                ADD_FAILURE() << "sample " << i << ": " << actual[i] << " != " << wanted[i];
                return;
            }
        }
    }
};

}  // namespace vocalith::testing
