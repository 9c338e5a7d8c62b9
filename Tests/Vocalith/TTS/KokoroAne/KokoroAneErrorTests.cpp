/*
 * Checks the fixed tables of the pipeline. These are each variant's raw value, model folder,
 * default voice and voice location, and the message and plain text of every error case. They also
 * include each stage's raw value and compiled bundle name, and how compute-unit presets assign a
 * unit to each of the seven stages.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace vocalith {
namespace {

using coreml::MLComputeUnits;

TEST(KokoroAneVariantTest, RawValuesRepositoriesAndVoices) {
    // Raw values must match exactly, so capitalised, abbreviated, empty or padded names are
    // rejected.
    for (const std::string bad : {"English", "zh", "", "japanese "}) EXPECT_EQ(KokoroAneVariants::fromRawValue(bad), std::nullopt) << bad;
    // The columns are raw value, variant, repository folder name, default voice, and whether voice
    // packs sit in a voices subfolder.
    const std::vector<std::tuple<std::string, KokoroAneVariant, std::string, std::string, bool>> table = {
        {"english", KokoroAneVariant::english, "kokoro-82m-coreml/ANE", "af_heart", false},
        {"mandarin", KokoroAneVariant::mandarin, "kokoro-82m-coreml/ANE-zh", "zf_001", true},
        {"japanese", KokoroAneVariant::japanese, "kokoro-82m-coreml/ANE-ja", "jf_alpha", true},
    };
    for (const auto& [raw, variant, folder, voice, voicesSubdir] : table) {
        EXPECT_EQ(KokoroAneVariants::fromRawValue(raw), variant);
        EXPECT_EQ(KokoroAneVariants::rawValue(variant), raw);
        EXPECT_EQ(KokoroAneVariants::repo(variant).folderName(), folder);
        EXPECT_EQ(KokoroAneVariants::defaultVoice(variant), voice);
        // English keeps its voice packs at the repository root, while Mandarin and Japanese use
        // the voices subfolder.
        EXPECT_EQ(KokoroAneVariants::useVoicesSubdir(variant), voicesSubdir);
    }
}

TEST(KokoroAneErrorTest, Descriptions) {
    // Each entry pairs an error built by its factory with the exact text what() must return; the
    // stage failure message carries what() of the wrapped exception.
    const std::vector<std::pair<KokoroAneError, std::string>> table = {
        {KokoroAneError::modelNotLoaded("vocab.json"), "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("x"), "KokoroAne download failed: x"},
        {KokoroAneError::vocabMissing("/m/vocab.json"), "KokoroAne vocab.json not found at /m/vocab.json."},
        {KokoroAneError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
         "KokoroAne vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
        {KokoroAneError::voicePackMissing("/m/a.bin"), "KokoroAne voice pack not found at /m/a.bin."},
        {KokoroAneError::invalidVoicePack("short"), "KokoroAne voice pack is invalid: short"},
        {KokoroAneError::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("(empty input)"), "KokoroAne input processing failed: (empty input)"},
        {KokoroAneError::acousticFramesExceedCap(2101, 2000), "KokoroAne PostAlbert produced T_a=2101 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("vocoder", std::make_exception_ptr(std::runtime_error("bad shape"))),
         "KokoroAne stage 'vocoder' failed: bad shape"},
        {KokoroAneError::unexpectedOutputShape("albert", "MLMultiArray for 'bert_dur'", "nil"),
         "KokoroAne stage 'albert' returned unexpected shape (expected MLMultiArray for 'bert_dur', got nil)."},
        {KokoroAneError::audioConversionFailed("w"), "KokoroAne audio conversion failed: w"},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(error.what(), text);
    // plainText names the case and its arguments, with integers labelled and strings quoted.
    EXPECT_EQ(KokoroAneError::acousticFramesExceedCap(2101, 2000).plainText(), "acousticFramesExceedCap(have: 2101, cap: 2000)");
    EXPECT_EQ(KokoroAneError::modelNotLoaded("x").plainText(), "modelNotLoaded(\"x\")");
}

TEST(KokoroAneStageTest, NamesAndBundles) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"albert", "KokoroAlbert.mlmodelc"},   {"postAlbert", "KokoroPostAlbert.mlmodelc"}, {"alignment", "KokoroAlignment.mlmodelc"},
        {"prosody", "KokoroProsody.mlmodelc"}, {"noise", "KokoroNoise_v2.mlmodelc"},        {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail.mlmodelc"},
    };
    // The loop is index-based, so allCases must list the stages in the table's order, albert first
    // and tail last.
    for (size_t i = 0; i < table.size(); ++i) {
        const KokoroAneStage stage = KokoroAneStages::allCases[i];
        EXPECT_EQ(KokoroAneStages::rawValue(stage), table[i].first);
        EXPECT_EQ(KokoroAneStages::bundleName(stage), table[i].second);
        EXPECT_EQ(KokoroAneStages::fromRawValue(table[i].first), stage);
    }
    // Raw values are case-sensitive.
    EXPECT_EQ(KokoroAneStages::fromRawValue("Albert"), std::nullopt);
}

TEST(KokoroAneComputeUnitsTest, PresetsMapOntoTheStages) {
    // The cpuOnly preset puts all seven stages on the CPU.
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly),
              (KokoroAneComputeUnits{MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly,
                                     MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly}));
    // The default preset is the split assignment aneTailGpu.
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::defaultPreset), KokoroAneComputeUnits::defaultUnits());
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::aneTailGpu());
    const KokoroAneComputeUnits split = KokoroAneComputeUnits::aneTailGpu();
    // In that split, noise and tail run on CPU and GPU, and every other stage runs on CPU and
    // Neural Engine.
    for (const KokoroAneStage stage : KokoroAneStages::allCases) {
        const bool side = stage == KokoroAneStage::noise || stage == KokoroAneStage::tail;
        EXPECT_EQ(split.forStage(stage), side ? MLComputeUnits::cpuAndGPU : MLComputeUnits::cpuAndNeuralEngine);
    }
    // The other presets are spot-checked on one stage each: allAne puts tail on the Neural Engine
    // and cpuAndGpu puts albert on the GPU.
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::allAne).tail, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu).albert, MLComputeUnits::cpuAndGPU);
}

}  // namespace
}  // namespace vocalith
