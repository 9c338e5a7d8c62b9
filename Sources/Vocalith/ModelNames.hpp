/*
 * Declares the names of the model files the library reads, grouped by model family, and the
 * functions that turn a family, precision or variant into the set of files its cache folder must
 * hold. Most families give each bundle twice: as a bare name, and with ".mlmodelc" appended as the
 * compiled folder's name. Some constants appear in no required set, so their absence never makes
 * an entry incomplete. The sets themselves are built in the matching source, where
 * getRequiredModelNames picks one per Repo.
 */
#pragma once

#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ModelNameSet.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/SpeakerModelNames.hpp"
#include "Vocalith/SynthesisModelNames.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Encoder bundle of the Parakeet v3 model: 8-bit or 4-bit quantised.
class ParakeetEncoderPrecision {
public:
    enum Case { int8, int4 };

    // Together with operator Case below this converts both ways, so ParakeetEncoderPrecision::int4
    // becomes the class and the class can be switched on or compared with an enumerator.
    constexpr ParakeetEncoderPrecision(Case value) : value_(value) {}  // NOLINT: converts like an enumeration
    constexpr operator Case() const { return value_; }
    static const std::array<ParakeetEncoderPrecision, 2>& allCases();
    static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view text);

    // Any value other than int8 gives "int4"; fromRawValue reads these spellings back.
    std::string rawValue() const { return value_ == int8 ? "int8" : "int4"; }
    // Repeats the text of ASR::encoderFile and ASR::encoderInt4File rather than referring to them,
    // so the pairs must stay equal; requiredModelsV3 takes its encoder name from here.
    std::string encoderFileName() const { return value_ == int8 ? "Encoder.mlmodelc" : "EncoderInt4.mlmodelc"; }

private:
    Case value_;
};

// The library's vocabulary of model files: bundle names, companion files and the sets of files
// a cache folder must hold before a family loads. Names are relative to the entry's cache folder.
namespace ModelNames {

namespace ASR {
// Bare bundle names; each has a matching "...File" constant below that adds the ".mlmodelc"
// suffix.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// Part of no ASR required set; ASR::vocabulary returns it for every repository.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// Preprocessor, encoder, decoder and joint; getRequiredModelNames uses this set for parakeetV2.
const NameSet& requiredModels();
// The fused-encoder bundle has no separate encoder.
const NameSet& requiredModelsFused();
// Three fixed bundles plus the encoder chosen by precision, built anew on each call.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
// The decoder and joint carry "v2" names, unlike ASR's, while the preprocessor and encoder texts
// are the same as ASR's.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace CTC {
// This family names its files with a "Path" suffix instead of "File"; its vocabulary is not in its
// required set.
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
// Unlike ASR's vocabulary, this one is in the family's required set, so a missing copy leaves the
// set incomplete.
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
// Optional: used only when VOCA_EOU_FUSED is "1".
inline constexpr std::string_view fusedFile = "decoder_joint_decision_fused.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace ParakeetUnified {
inline constexpr std::string_view preprocessorFile = "parakeet_unified_preprocessor.mlmodelc";
inline constexpr std::string_view streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// Each gives the int8 file name for int8 and the 16-bit name for any other precision.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// "offline..." selects the offline encoder, "...fp16" the 16-bit one; no variant: streaming int8.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

// The files the English and the multilingual Nemotron repositories both publish.
namespace NemotronFiles {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
// The tokenizer and metadata are plain files, not bundles, so they have no ".mlmodelc" form.
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
}  // namespace NemotronFiles

namespace NemotronStreaming {
using namespace NemotronFiles;
// A path one folder down: a name in a set may hold a subfolder and is still relative to the
// entry's cache folder. The streaming set uses this encoder in place of
// NemotronFiles::encoderFile.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
using namespace NemotronFiles;
// Only the multilingual set requires these two, alongside all five shared compiled bundles; that
// set requires neither the tokenizer nor the metadata.
inline constexpr std::string_view decoderJointNoEncProjFile = "decoder_joint_noencproj.mlmodelc";
inline constexpr std::string_view jointNoEncProjBatchedFile = "joint_noencproj_batched.mlmodelc";
// The ".mlpackage" names appear in no required set.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
const NameSet& requiredModels();
}  // namespace NemotronMultilingualStreaming

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
// Only requiredModelsLegacy uses this decoder; getRequiredModelNames picks the v2 set for
// cohereTranscribeCoreml.
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
const NameSet& requiredModels();
// Same encoder and vocabulary as requiredModels, with the older decoder cache bundle.
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Requires both the full and the int8 encoder and decoder, six bundles in all, whatever precision
// is later used.
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Always uses the default encoder; getRequiredModelNames calls the overload below instead.
const NameSet& requiredModels();
// "int8" and "fp32" pick those encoders; anything else the default one.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace VAD {
// The bare name and the file name must stay identical apart from the ".mlmodelc" suffix; no
// variant changes this set.
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

// The files an entry's cache folder must hold, chosen by entry and (for a few entries) variant.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

}  // namespace ModelNames

}  // namespace vocalith
