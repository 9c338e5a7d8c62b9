/*
 * Pins the file names that ModelNames reports for each repo and variant. requiredSets() is a table
 * of expected sets built from shared constants and the with() helper. The first test runs every
 * row through getRequiredModelNames and records each repo it sees, so a repo added without a row
 * fails the coverage check. The remaining tests check that returned sets are independent copies
 * and that transducer sets exclude the vocabulary and CTC head. They also cover the name builders
 * for encoder precisions, Sortformer and LS-EEND variants and the speech synthesis families.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/ModelNames.hpp"

#include <gtest/gtest.h>

using vocalith::ParakeetEncoderPrecision;
using vocalith::Repo;
using vocalith::ModelNames::NameSet;
namespace MN = vocalith::ModelNames;

namespace {

// Default V3 set: int8 uses the plain Encoder bundle.
const NameSet asrV3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
// Same as the int8 set with only the encoder swapped.
const NameSet asrV3Int4{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
// Files shared by every parakeetUnified row; each row adds exactly one encoder.
const NameSet unifiedCommon{"parakeet_unified_preprocessor.mlmodelc", "parakeet_unified_decoder.mlmodelc",
                            "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};

// Takes base by value so the shared constants stay untouched, and returns base plus the extra
// names.
NameSet with(NameSet base, std::initializer_list<const char*> extra) {
    for (const char* name : extra) base.insert(name);
    return base;
}

// Seven stage bundles shared by the three Kokoro ANE repos; adding vocab and one voice gives the 9
// files checked later, and 10 for Chinese with the extra g2pw bundle.
const NameSet kokoroStages{"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                           "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",
                           "KokoroTail.mlmodelc"};
// Eight bundles used with no variant and with t512; adding the six t64, t128 and t256 bundles from
// the all row gives the 14 of allModels().
const NameSet styleDefault{"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
                           "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc",
                           "fused_f0n_har_source.mlmodelc", "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"};
// Supertonic3 files common to every row; only the vector estimator changes.
const NameSet supertonicBase{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                             "unicode_indexer.json"};

// One table row; a nullopt variant means getRequiredModelNames is called as if no variant were
// given.
struct Case {
    Repo repo;
    std::optional<std::string> variant;
    NameSet expected;
};

std::vector<Case> requiredSets() {
    // Named so that rows without a variant read as none.
    const std::nullopt_t none = std::nullopt;
    const NameSet ctc{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};
    const NameSet eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
    const NameSet nemotron{"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                           "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"};
    // Taken from the code under test, so those rows only check that the no-variant LS-EEND sets
    // agree with LSEEND::requiredModels; its size is pinned separately.
    const NameSet lseendAll = MN::LSEEND::requiredModels();
    // In these rows variant text is matched exactly and case-sensitively: INT4, DYN-q8,
    // fp16-offline and unknown text fall back to the repo's default, and vad and
    // nemotronMultilingual ignore the variant. Sortformer takes other text as a bundle name
    // verbatim, LS-EEND appends .mlmodelc, and ane- yields an empty precision after the
    // underscore.
    return {
        {Repo::vad, none, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {Repo::vad, "int4", {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {Repo::parakeetV3, none, asrV3Int8},
        {Repo::parakeetV3, "int8", asrV3Int8},
        {Repo::parakeetV3, "fp16", asrV3Int8},
        {Repo::parakeetV3, "INT4", asrV3Int8},
        {Repo::parakeetV3, "int4", asrV3Int4},
        {Repo::parakeetV2, none, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, none, ctc},
        {Repo::parakeetCtc06b, "x", ctc},
        {Repo::senseVoiceSmall, none, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp16", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::paraformerLargeZh, none, {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                                         "ParaformerEncoder_int8.mlmodelc", "ParaformerCifAlphas.mlmodelc",
                                         "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, none, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, none, eou},
        {Repo::parakeetEou320, none, eou},
        {Repo::parakeetEou1280, none, eou},
        {Repo::nemotronStreaming2240, none, nemotron},
        {Repo::nemotronStreaming1120, none, nemotron},
        {Repo::nemotronStreaming560, none, nemotron},
        {Repo::parakeetUnified, none, with(unifiedCommon, {"parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"})},
        {Repo::parakeetUnified, "fp16", with(unifiedCommon, {"parakeet_unified_encoder_streaming_70_13_13.mlmodelc"})},
        {Repo::parakeetUnified, "offline", with(unifiedCommon, {"parakeet_unified_encoder_int8.mlmodelc"})},
        {Repo::parakeetUnified, "offline-fp16", with(unifiedCommon, {"parakeet_unified_encoder.mlmodelc"})},
        {Repo::parakeetUnified, "fp16-offline", with(unifiedCommon, {"parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"})},
        {Repo::nemotronMultilingual, "anything", {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc",
                                                  "joint.mlmodelc", "decoder_joint.mlmodelc",
                                                  "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, none, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline-v2", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline", {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                                     "plda-parameters.json"}},
        {Repo::kokoro, "g2p-only", {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoroAne, none, with(kokoroStages, {"vocab.json", "af_heart.bin"})},
        {Repo::kokoroAneZh, none, with(kokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::kokoroAneJa, none, with(kokoroStages, {"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer, none, {"Sortformer_v2.mlmodelc", "Sortformer_v2.1.mlmodelc", "SortformerNvidiaLow_v2.mlmodelc",
                                  "SortformerNvidiaLow_v2.1.mlmodelc", "SortformerNvidiaHigh_v2.mlmodelc",
                                  "SortformerNvidiaHigh_v2.1.mlmodelc"}},
        {Repo::sortformer, "Sortformer_v2.1.mlmodelc", {"Sortformer_v2.1.mlmodelc"}},
        {Repo::sortformer, "whatever text", {"whatever text"}},
        {Repo::lseendAmi, none, lseendAll},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::lseendCallHome, none, lseendAll},
        {Repo::lseendDihard2, "200ms/ls_eend_dih2_200ms", {"200ms/ls_eend_dih2_200ms.mlmodelc"}},
        {Repo::lseendDihard3, none, lseendAll},
        {Repo::pocketTts, none, {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                                 "mimi_decoder.mlmodelc", "constants_bin"}},
        {Repo::multilingualG2p, none, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, none, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, "legacy", {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::styletts2, none, styleDefault},
        {Repo::styletts2, "t512", styleDefault},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::styletts2, "all", with(styleDefault, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                                                     "fused_diffusion_sampler_fp16_t64.mlmodelc",
                                                     "fused_diffusion_sampler_fp16_t128.mlmodelc",
                                                     "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        {Repo::supertonic3, none, with(supertonicBase, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "DYN-q8", with(supertonicBase, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "dyn-q8", with(supertonicBase, {"VectorEstimatorVariants/VectorEstimator_q8.mlmodelc"})},
        {Repo::supertonic3, "ane-fp16", with(supertonicBase, {"VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc",
                                                              "VectorEstimatorVariants/VectorEstimator_L256_fp16.mlmodelc",
                                                              "VectorEstimatorVariants/VectorEstimator_L512_fp16.mlmodelc"})},
        {Repo::supertonic3, "ane-", with(supertonicBase, {"VectorEstimatorVariants/VectorEstimator_L128_.mlmodelc",
                                                          "VectorEstimatorVariants/VectorEstimator_L256_.mlmodelc",
                                                          "VectorEstimatorVariants/VectorEstimator_L512_.mlmodelc"})},
    };
}

}  // namespace

// Checks each row and records its repo; comparing the number of recorded repos with
// Repo::allCases() fails when a repo has no row.
TEST(ModelNamesTest, RequiredSetOfEveryEntryAndVariant) {
    std::set<Repo::Case> covered;
    for (const Case& c : requiredSets()) {
        // Labels failures with repo and variant so the failing row can be found.
        SCOPED_TRACE(c.repo.name() + " variant " + c.variant.value_or("<none>"));
        EXPECT_EQ(MN::getRequiredModelNames(c.repo, c.variant), c.expected);
        covered.insert(c.repo);
    }
    EXPECT_EQ(covered.size(), Repo::allCases().size());
}

// Changing a returned set must not affect the next call, so each call hands out a new value.
TEST(ModelNamesTest, RequiredSetsAreFreshValues) {
    NameSet first = MN::getRequiredModelNames(Repo::parakeetV2);
    first.insert("extra");
    // The no-variant parakeetV2 set equals the ASR default set.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::parakeetV2), MN::ASR::requiredModels());
    EXPECT_FALSE(MN::getRequiredModelNames(Repo::parakeetV2).contains("extra"));
}

// The vocabulary file and the CtcHead bundle are kept out of all four transducer sets; the
// vocabulary name is looked up separately per repo.
TEST(ModelNamesTest, NoTransducerSetHoldsTheVocabularyOrCtcHead) {
    for (const NameSet& set : {MN::ASR::requiredModels(), MN::ASR::requiredModelsFused(),
                               MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8),
                               MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4)}) {
        EXPECT_FALSE(set.contains("parakeet_vocab.json"));
        EXPECT_FALSE(set.contains("CtcHead.mlmodelc"));
    }
    EXPECT_EQ(MN::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
}

// fromRawValue accepts the exact lowercase int4, while INT4, a prefix, fp16 and the empty string
// give no value.
TEST(ModelNamesTest, EncoderPrecisions) {
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int4"), ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4));
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int8).encoderFileName(), "Encoder.mlmodelc");
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4).encoderFileName(), "EncoderInt4.mlmodelc");
    for (const char* text : {"INT4", "int", "fp16", ""}) EXPECT_FALSE(ParakeetEncoderPrecision::fromRawValue(text)) << text;
    using vocalith::UnifiedEncoderPrecision;
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8),
              "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
}

// Each Sortformer variant maps to one bundle. Its own default configuration is compatible with it
// and maps back to that same bundle, so compatibility is decided by configuration.
TEST(ModelNamesTest, SortformerVariants) {
    using Variant = MN::Sortformer::Variant;
    const struct { Variant variant; const char* file; } files[] = {
        {Variant::fastV2, "Sortformer_v2.mlmodelc"},
        {Variant::fastV2_1, "Sortformer_v2.1.mlmodelc"},
        {Variant::balancedV2, "SortformerNvidiaLow_v2.mlmodelc"},
        {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1.mlmodelc"},
        {Variant::highContextV2, "SortformerNvidiaHigh_v2.mlmodelc"},
        {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1.mlmodelc"},
    };
    for (const auto& row : files) {
        EXPECT_EQ(MN::Sortformer::bundle(row.variant), row.file);
        EXPECT_TRUE(row.variant.isCompatible(row.variant.defaultConfiguration())) << row.file;
        EXPECT_EQ(MN::Sortformer::bundle(row.variant.defaultConfiguration()), row.file);
    }
    EXPECT_EQ(MN::Sortformer::defaultBundle, "Sortformer_v2.1.mlmodelc");

    // fastV2 accepts fastV2_1's default configuration, but high-context and balanced
    // configurations do not cross over.
    EXPECT_FALSE(Variant(Variant::highContextV2).isCompatible(Variant(Variant::fastV2).defaultConfiguration()));
    EXPECT_TRUE(Variant(Variant::fastV2).isCompatible(Variant(Variant::fastV2_1).defaultConfiguration()));
    EXPECT_FALSE(Variant(Variant::fastV2).isCompatible(Variant(Variant::balancedV2).defaultConfiguration()));

    // A configuration built without a variant maps to no bundle, and setting spkcacheLen to 200
    // leaves it incompatible with every variant.
    vocalith::SortformerConfig custom(std::nullopt);
    EXPECT_FALSE(MN::Sortformer::bundle(custom));
    custom.spkcacheLen = 200;
    for (Variant variant : Variant::allCases()) EXPECT_FALSE(variant.isCompatible(custom));

    // Starting from fastV2 but with chunkLen at the int64 maximum, no variant accepts it.
    vocalith::SortformerConfig huge(Variant::fastV2);
    huge.chunkLen = INT64_MAX;
    for (Variant variant : Variant::allCases()) EXPECT_FALSE(variant.isCompatible(huge));
}

// StepSize raw values 0 and 6 are rejected and 3 gives 300ms; file names follow
// <step>/ls_eend_<short name>_<step>.mlmodelc, as the callhome case at 500ms shows.
TEST(ModelNamesTest, LseendStepsAndBundles) {
    using Step = MN::LSEEND::StepSize;
    using Variant = MN::LSEEND::Variant;
    EXPECT_FALSE(Step::fromRawValue(0));
    EXPECT_FALSE(Step::fromRawValue(6));
    ASSERT_TRUE(Step::fromRawValue(3));
    EXPECT_EQ(Step::fromRawValue(3)->description(), "300ms");
    EXPECT_EQ(MN::LSEEND::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(Variant(Variant::callhome).fileName(Step::step500ms), "500ms/ls_eend_ch_500ms.mlmodelc");
    EXPECT_EQ(Variant(Variant::ami).repo(), Repo(Repo::lseendAmi));
    EXPECT_EQ(Variant(Variant::dihard2).repo(), Repo(Repo::lseendDihard2));
    const NameSet& all = MN::LSEEND::requiredModels();
    // The no-variant set holds 20 bundles, every one inside a step folder.
    EXPECT_EQ(all.size(), 20u);
    for (const std::string& name : all) EXPECT_NE(name.find("ms/ls_eend_"), std::string::npos) << name;
}

// Covers placement and precision for PocketTTS, bucket selection for StyleTTS2, set sizes for
// Kokoro ANE and name building for Supertonic3.
TEST(ModelNamesTest, SynthesisFamilies) {
    using vocalith::PocketTtsModelPlacement;
    using vocalith::PocketTtsPrecision;
    // Int8 on the GPU uses the v2 step bundle.
    EXPECT_TRUE(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu)
                    .contains("flowlm_stepv2.mlmodelc"));
    // The ANE placements give the same set for int8 and fp16.
    for (PocketTtsModelPlacement placement : {PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
        EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, placement),
                  MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, placement));
    }
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              (NameSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    // Omitting the placement gives the GPU set.
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8), MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu));
    // 100 is not a bucket length, so no bucket bundles are returned.
    EXPECT_EQ(MN::StyleTTS2::bucketModels(100), NameSet{});
    EXPECT_EQ(MN::StyleTTS2::allModels().size(), 14u);
    EXPECT_EQ(MN::KokoroAne::requiredModelsZh().size(), 10u);
    EXPECT_EQ(MN::KokoroAne::requiredModels().size(), 9u);
    EXPECT_EQ(MN::KokoroAne::requiredModelsJa().size(), 9u);
    EXPECT_EQ(MN::Supertonic3::requiredFiles(std::nullopt), MN::Supertonic3::requiredFiles());
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName(std::nullopt, std::nullopt), "VectorEstimator");
    // Precision and length combine as VectorEstimator_L<length>_<precision>; with neither, the
    // name is bare.
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFileFor(std::nullopt, std::nullopt), "VectorEstimator.mlmodelc");
    // A length alone puts the file in VectorEstimatorVariants with no precision suffix.
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFileFor(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    EXPECT_EQ(vocalith::pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    // Only the hyphenated spelling parses; the underscore form gives no value.
    EXPECT_FALSE(vocalith::pocketTtsModelPlacementFromRawValue("ane_state"));
}
