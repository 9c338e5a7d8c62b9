/*
 * Tests TTS settings: parsing compute-unit presets from command-line text and raw values, mapping
 * presets to Core ML compute units, TTSError messages, and creating the cache folder. The cache
 * tests point HOME at a scratch folder through ScopedEnvironment, so the folder they create and
 * check lies inside that scratch folder.
 */
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/TTSError.hpp"
#include "Vocalith/TTS/TtsComputeUnitPreset.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using coreml::MLComputeUnits;
namespace Presets = TtsComputeUnitPresets;

struct CliCase {
    std::string text;
    std::optional<TtsComputeUnitPreset> preset;
};

// Command-line values ignore case, accept aliases such as "ANE", "gpu" and "M5", and allow hyphens
// to be left out. Padding, the camelCase raw form and empty text are refused.
TEST(TtsComputeUnitPresetTest, CommandLineFormsAndAliasesInAnyCaseButNotPadded) {
    const std::vector<CliCase> cases = {
        {"default", TtsComputeUnitPreset::defaultPreset},
        {"all-ane", TtsComputeUnitPreset::allAne},
        {"ANE", TtsComputeUnitPreset::allAne},
        {"neural-engine", TtsComputeUnitPreset::allAne},
        {"Cpu-And-Gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpu", TtsComputeUnitPreset::cpuOnly},
        {"CPUONLY", TtsComputeUnitPreset::cpuOnly},
        {"M5", TtsComputeUnitPreset::aneTailGpu},
        {"anetailgpu", TtsComputeUnitPreset::aneTailGpu},
        {" all-ane", std::nullopt},
        {"all-ane ", std::nullopt},
        {"allAne", std::nullopt},
        {"", std::nullopt},
    };
    for (const CliCase& c : cases) EXPECT_EQ(Presets::fromCliValue(c.text), c.preset) << "'" << c.text << "'";
}

// Raw values must match exactly, in both spelling and case.
TEST(TtsComputeUnitPresetTest, RawValuesMatchExactly) {
    EXPECT_EQ(Presets::fromRawValue("allAne"), TtsComputeUnitPreset::allAne);
    EXPECT_EQ(Presets::fromRawValue("default"), TtsComputeUnitPreset::defaultPreset);
    EXPECT_EQ(Presets::fromRawValue("all-ane"), std::nullopt);
    EXPECT_EQ(Presets::fromRawValue("ALLANE"), std::nullopt);
    // For every preset, both its raw form and its command-line form must parse back to the same
    // preset.
    for (const TtsComputeUnitPreset preset : Presets::allCases) {
        EXPECT_EQ(Presets::fromRawValue(Presets::rawValue(preset)), preset);
        EXPECT_EQ(Presets::fromCliValue(Presets::cliValue(preset)), preset);
    }
}

TEST(TtsComputeUnitPresetTest, UniformUnitsOnlyForTheUniformPresets) {
    // Only the presets that run every model on one kind of unit give uniform units; the default
    // and aneTailGpu presets give none.
    EXPECT_EQ(Presets::uniformUnits(TtsComputeUnitPreset::defaultPreset), std::nullopt);
    EXPECT_EQ(Presets::uniformUnits(TtsComputeUnitPreset::allAne), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(Presets::uniformUnits(TtsComputeUnitPreset::cpuAndGpu), MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(Presets::uniformUnits(TtsComputeUnitPreset::cpuOnly), MLComputeUnits::cpuOnly);
    EXPECT_EQ(Presets::uniformUnits(TtsComputeUnitPreset::aneTailGpu), std::nullopt);
}

TEST(TTSErrorTest, DescriptionsAndPlainText) {
    EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");
    EXPECT_STREQ(TTSError::corruptedModel("m").what(), "Model m is corrupted");
    EXPECT_STREQ(TTSError::modelNotFound("m").what(), "Model m not found");
    EXPECT_STREQ(TTSError::processingFailed("p").what(), "Processing failed: p");
    EXPECT_EQ(TTSError::processingFailed("p").plainText(), "processingFailed(\"p\")");
}

TEST(TtsCacheDirectoryTest, EnsureCreatesTheFolderOnceUnderHome) {
    testsupport::ScratchFolder home;
    testing::ScopedEnvironment environment;
    environment.set("HOME", home.path().string());
    // ensure returns HOME/.cache/vocalith and creates it if needed.
    const auto first = TtsCacheDirectory::ensure();
    EXPECT_EQ(first, home.path() / ".cache" / "vocalith");
    EXPECT_TRUE(std::filesystem::is_directory(first));
    std::ofstream(first / "marker") << "kept";
    // A second call returns the same path and leaves the existing contents in place.
    EXPECT_EQ(TtsCacheDirectory::ensure(), first);
    EXPECT_TRUE(std::filesystem::exists(first / "marker"));
}

TEST(TtsCacheDirectoryTest, CreationFailureIsTheFileSystemError) {
    testsupport::ScratchFolder home;
    // A file named .cache blocks the folder from being created.
    std::ofstream(home / ".cache") << "a file where the folder should be";
    testing::ScopedEnvironment environment;
    environment.set("HOME", home.path().string());
    // The std::filesystem error is passed through rather than wrapped in a TTSError.
    EXPECT_THROW(TtsCacheDirectory::ensure(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vocalith
