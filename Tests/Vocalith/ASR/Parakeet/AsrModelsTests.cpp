/*
 * Tests that each AsrModelVersion reports its blank id, decoder depth, encoder width, repository
 * folder and model file names, and that AsrModels turns vocabulary JSON into id-to-token maps,
 * decides whether a folder holds a complete model set, builds compute configurations and describes
 * its errors. The tests build their model folders on disk with touch and change the CI variable
 * through EnvironmentVariable, so neither depends on the machine they run on.
 */
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"

#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders first, because ofstream does not create them, then writes one
// byte so the file exists.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Sets, or with a null value removes, a variable for one scope. The destructor always removes it
// rather than restoring an earlier value, so the variable is absent after the scope even if it was
// set before.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvironmentVariable() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
};

}  // namespace

TEST(AsrModelVersionTest, ConstantsAndFilesPerVersion) {
    // A null encoder marks a version with no int8 encoder file, as for the 110m model.
    const struct {
        AsrModelVersion version;
        int blank, layers, width;
        const char* folder;
        const char* encoder;
        const char* decoder;
        const char* joint;
        const char* vocabulary;
    } cases[] = {
        {AsrModelVersion::v2, 1024, 2, 1024, "parakeet-tdt-0.6b-v2", "Encoder.mlmodelc", "Decoder.mlmodelc",
         "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::v3, 8192, 2, 1024, "parakeet-tdt-0.6b-v3", "Encoder.mlmodelc", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::tdtCtc110m, 1024, 1, 512, "parakeet-tdt-ctc-110m", nullptr, "Decoder.mlmodelc",
         "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::tdtJa, 3072, 2, 1024, "parakeet-ja", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
         "Jointerv2.mlmodelc", "vocab.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.version.blankId(), c.blank);
        EXPECT_EQ(c.version.decoderLayers(), c.layers);
        EXPECT_EQ(c.version.encoderHiddenSize(), c.width);
        EXPECT_EQ(c.version.repo().folderName(), c.folder);
        const auto encoder = c.version.encoderFile(ParakeetEncoderPrecision::int8);
        EXPECT_EQ(encoder.has_value(), c.encoder != nullptr);
        // value_or("none") lets one comparison cover both a present and an absent encoder name.
        EXPECT_EQ(encoder.value_or("none"), c.encoder ? c.encoder : "none");
        EXPECT_EQ(c.version.decoderFile(), c.decoder);
        EXPECT_EQ(c.version.jointFile(), c.joint);
        EXPECT_EQ(c.version.vocabularyFile(), c.vocabulary);
    }
    // The int4 encoder and its download variant are checked only for v3; v2 offers no int4
    // variant, so its downloadVariant is empty.
    EXPECT_EQ(*AsrModelVersion(AsrModelVersion::v3).encoderFile(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
    EXPECT_EQ(AsrModelVersion(AsrModelVersion::v3).downloadVariant(ParakeetEncoderPrecision::int4), "int4");
    EXPECT_FALSE(AsrModelVersion(AsrModelVersion::v2).downloadVariant(ParakeetEncoderPrecision::int4));
}

TEST(AsrModelsTest, VocabularyDocuments) {
    // In the array form each entry's index becomes its id, and the escaped U+2581 arrives as its
    // three UTF-8 bytes.
    const auto array = AsrModels::vocabularyFromJson(Json::parse(R"(["a", "\u2581b", "c"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, (AsrModels::Vocabulary{{0, "a"}, {1, "\xE2\x96\x81" "b"}, {2, "c"}}));

    // In the object form keys are read as signed integers: "+7" gives 7 and "-1" gives -1, while
    // "+", "1 2" and "x" are dropped without failing the document.
    const auto object = AsrModels::vocabularyFromJson(
        Json::parse(R"({"+7": "seven", "-1": "minus", "+": "sign", "1 2": "space", "x": "letter", "9": "nine"})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, (AsrModels::Vocabulary{{7, "seven"}, {-1, "minus"}, {9, "nine"}}));

    // 1025 entries make the largest id 1024, showing that ids past that value are kept.
    std::vector<std::string> many(1025, "p");
    const auto large = AsrModels::vocabularyFromJson(Json(many));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->size(), 1025u);
    EXPECT_TRUE(large->contains(1024));

    // Empty arrays and objects give an empty vocabulary, not a failure.
    EXPECT_TRUE(AsrModels::vocabularyFromJson(Json::parse("[]"))->empty());
    EXPECT_TRUE(AsrModels::vocabularyFromJson(Json::parse("{}"))->empty());
    // A single non-string value, or a top-level number, string or null, fails the whole document.
    for (const char* bad : {R"(["a", 3])", R"({"1": 2})", "5", R"("text")", "null"}) {
        EXPECT_FALSE(AsrModels::vocabularyFromJson(Json::parse(bad))) << bad;
    }
}

TEST(AsrModelsTest, ModelsExistLooksInTheRepositoryFolderBesideTheGivenOne) {
    testsupport::ScratchFolder scratch;
    const fs::path v3 = scratch / "parakeet-tdt-0.6b-v3";
    // Every bundle except the vocabulary is present, each as a folder holding one file.
    for (const char* name : {"Preprocessor.mlmodelc/coremldata.bin", "Encoder.mlmodelc/coremldata.bin",
                             "Decoder.mlmodelc/coremldata.bin", "JointDecisionv3.mlmodelc/coremldata.bin"}) {
        touch(v3 / name);
    }
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3));  // no vocabulary yet
    touch(v3 / "parakeet_vocab.json");
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3));
    // With no version given, v3 is taken from the folder's name.
    EXPECT_TRUE(AsrModels::modelsExist(v3));
    EXPECT_TRUE(AsrModels::modelsExist(scratch / "elsewhere", AsrModelVersion::v3));  // the sibling is used
    // An int4 request needs EncoderInt4.mlmodelc, which is absent here.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v2));

    // A folder path naming both the 110m and v3 repositories is taken as 110m.
    EXPECT_FALSE(AsrModels::modelsExist(scratch / "parakeet-tdt-ctc-110m" / "parakeet-tdt-0.6b-v3"));
}

TEST(AsrModelsTest, ModelsExistInfersInt8ForAV3FolderWithOnlyTheInt4Encoder) {
    testsupport::ScratchFolder scratch;
    const fs::path v3 = scratch / "parakeet-tdt-0.6b-v3";
    for (const char* name : {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
                             "JointDecisionv3.mlmodelc", "parakeet_vocab.json"}) {
        // Each name becomes a folder holding "f", the vocabulary included, so the check looks only
        // for the paths' existence.
        touch(v3 / name / "f");
    }
    // With no precision given, int8 is assumed, so the missing Encoder.mlmodelc makes the folder
    // incomplete.
    EXPECT_FALSE(AsrModels::modelsExist(v3));
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
}

TEST(AsrModelsTest, ConfigurationsAndNames) {
    {
        // Each block changes both the CI variable and the argument, so the test fixes these two
        // combinations rather than the effect of either input alone.
        const EnvironmentVariable ci("CI", "");
        const auto configuration = AsrModels::optimizedConfiguration(true);
        EXPECT_EQ(configuration.computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    {
        const EnvironmentVariable ci("CI", nullptr);
        const auto configuration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(AsrModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
    EXPECT_EQ(AsrModels::computeUnitsName(coreml::MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    // A value outside the enum is named with its number.
    EXPECT_EQ(AsrModels::computeUnitsName(static_cast<coreml::MLComputeUnits>(9)), "unknown(9)");
}

TEST(AsrModelsErrorTest, Descriptions) {
    // what() gives the user-facing message; plainText gives the case name with its arguments
    // quoted.
    const struct { AsrModelsError error; const char* description; const char* plain; } cases[] = {
        {AsrModelsError::modelNotFound("parakeet_vocab.json", "/m/v.json"),
         "ASR model 'parakeet_vocab.json' not found at: /m/v.json", R"(modelNotFound("parakeet_vocab.json", "/m/v.json"))"},
        {AsrModelsError::downloadFailed("x"), "Failed to download ASR models: x", R"(downloadFailed("x"))"},
        {AsrModelsError::loadingFailed("y"), "Failed to load ASR models: y", R"(loadingFailed("y"))"},
        {AsrModelsError::modelCompilationFailed("z"),
         "Failed to compile ASR models: z. Try deleting the models and re-downloading.",
         R"(modelCompilationFailed("z"))"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.plainText(), c.plain);
    }
}
