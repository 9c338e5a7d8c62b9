/*
 * Checks how OfflineDiarizerModels finds and decodes the PLDA psi parameters, and how it loads
 * every model through the hub. The psi tests write JSON into scratch folders and call loadPLDAPsi
 * directly. They check which file wins when several exist, how malformed contents become
 * OfflineDiarizationError messages, and that unparsable JSON surfaces the parser's own exception.
 * The fixture test writes the bundles into a scratch folder, serves it under a repository name,
 * and loads everything from modelsRoot().
 */
#include "Support/OfflineDiarizerTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Base/Json.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace vocalith;
using testsupport::OfflineDiarizerTestBundles;
namespace fs = std::filesystem;

namespace {

// Parent directories are created first so nested paths such as
// speaker-diarization/plda-parameters.json can be written into an empty scratch folder. The
// temporary stream is closed at the end of the statement, so the file is complete before the next
// load reads it.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Builds the smallest JSON layout loadPLDAPsi reads, tensors.psi.data_base64, around the given
// Base64 text.
std::string parameters(const std::string& base64) { return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}})"; }

class OfflineDiarizerModelsTest : public vocalith::testing::HubFixture {
protected:
    // The base fixture must be set up before the bundles are written and the folder is served, so
    // that load can fetch them under this repository name.
    void SetUp() override {
        HubFixture::SetUp();
        OfflineDiarizerTestBundles::write(published.path());
        hub.serveFolder("Brackwater/speaker-diarization-coreml", published.path());
    }

    testsupport::ScratchFolder published;
};

}  // namespace

TEST(OfflineDiarizerModelsPsiTest, PsiIsReadFromTheFirstParameterFileFound) {
    testsupport::ScratchFolder root;
    writeText(root / "speaker-diarization" / "plda-parameters.json", parameters("AACAPw=="));  // 1.0
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()), (std::vector<double>{1.0}));
    // The root-level file, written second, is preferred over the nested one. Its trailing spare
    // byte is dropped rather than rejected.
    writeText(root / "plda-parameters.json", parameters("AAAAQAAAQEAA"));  // 2.0, 3.0 and a spare byte
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()), (std::vector<double>{2.0, 3.0}));
}

TEST(OfflineDiarizerModelsPsiTest, MalformedParameterFilesFail) {
    const struct {
        const char* name;
        std::string contents;
        std::string message;
    } cases[] = {
        {"six bytes give one value", parameters("AACAPwAA"), ""},
        {"empty tensor", parameters(""), "PLDA psi tensor is empty"},
        {"number instead of text", R"({"tensors": {"psi": {"data_base64": 5}}})", "Failed to decode PLDA psi parameters"},
        {"psi is an array", R"({"tensors": {"psi": []}})", "Failed to decode PLDA psi parameters"},
        {"not Base64", parameters("A"), "Failed to decode PLDA psi parameters"},
    };
    // Each case either loads, which is allowed only when the expected message is empty and must
    // then yield exactly one value, or throws processingFailed with exactly that message. The
    // six-byte case shows that leftover bytes after the last whole value are ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchFolder root;
        writeText(root / "speaker-diarization-coreml" / "plda-parameters.json", c.contents);
        try {
            const auto psi = OfflineDiarizerModels::loadPLDAPsi(root.path());
            EXPECT_TRUE(c.message.empty());
            EXPECT_EQ(psi, (std::vector<double>{1.0}));
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::processingFailed);
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // With no parameter file anywhere under the root, the error names the folder that was
    // searched.
    testsupport::ScratchFolder none;
    try {
        OfflineDiarizerModels::loadPLDAPsi(none.path());
        ADD_FAILURE() << "no file, no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "PLDA parameters file not found in " + none.path().string());
    }
    writeText(none / "plda-parameters.json", "{not json");
    // Malformed JSON is not wrapped in OfflineDiarizationError; the JSON library's parse_error
    // propagates as is.
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(none.path()), Json::parse_error);
}

TEST_F(OfflineDiarizerModelsTest, LoadsTheFourBundlesAndPsiThroughTheHub) {
    const auto models = OfflineDiarizerModels::load(modelsRoot());
    ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
    // The FBANK model is loaded for the CPU only, while the segmentation model may use all compute
    // units.
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(models.pldaPsi.size(), 128u);
    EXPECT_GT(models.compilationDuration, 0);
    // After load the parameter file sits under modelsRoot()/speaker-diarization, so it came down
    // through the served repository.
    EXPECT_TRUE(fs::exists(modelsRoot() / "speaker-diarization" / "plda-parameters.json"));
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), modelsRoot());
}
