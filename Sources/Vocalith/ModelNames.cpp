/*
 * Builds the sets of file names each model family needs in its cache folder and picks one set per
 * entry and variant. Fixed sets live in function-local statics, built once on first call and
 * returned by reference. Sets that depend on a precision or variant string are built anew on each
 * call. getRequiredModelNames is the one dispatcher: it maps each Repo to a family's set and reads
 * the variant only for entries with more than one layout.
 */
#include "Vocalith/ModelNames.hpp"

namespace vocalith {

namespace {

// Collects the names into a sorted set, so a name listed twice is kept once.
ModelNames::NameSet setOf(std::initializer_list<std::string_view> names) {
    ModelNames::NameSet out;
    for (std::string_view name : names) out.emplace(name);
    return out;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The length test comes first because substr with a start past the end throws std::out_of_range;
// for "offline_fp16" and "fp16" it starts at 12 - 4 = 8 and compares "fp16".
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// A constexpr static array, so the order int8 then int4 is fixed and the returned reference stays
// valid for the program's life.
const std::array<ParakeetEncoderPrecision, 2>& ParakeetEncoderPrecision::allCases() {
    static constexpr std::array<ParakeetEncoderPrecision, 2> cases{int8, int4};
    return cases;
}

// Matches only the exact lower-case spellings that rawValue produces; any other text gives
// nullopt.
std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(std::string_view text) {
    if (text == "int8") return ParakeetEncoderPrecision(int8);
    if (text == "int4") return ParakeetEncoderPrecision(int4);
    return std::nullopt;
}

namespace ModelNames {

const NameSet& ASR::requiredModels() {
    static const NameSet names = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return names;
}

const NameSet& ASR::requiredModelsFused() {
    static const NameSet names = setOf({preprocessorFile, decoderFile, jointFile});
    return names;
}

// Unlike the v2 set, the encoder name comes from the precision: int4 adds "EncoderInt4.mlmodelc"
// and int8 adds "Encoder.mlmodelc", and the joint is the v3 bundle.
NameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    NameSet names = setOf({preprocessorFile, decoderFile, jointV3File});
    names.insert(precision.encoderFileName());
    return names;
}

// The repository argument is ignored: every entry gets the same vocabulary file name.
std::string ASR::vocabulary(Repo) { return std::string(vocabularyFile); }

const NameSet& TDTJa::requiredModels() {
    static const NameSet names = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return names;
}

const NameSet& CTC::requiredModels() {
    static const NameSet names = setOf({melSpectrogramPath, audioEncoderPath});
    return names;
}

const NameSet& ParakeetEOU::requiredModels() {
    static const NameSet names = setOf({encoderFile, decoderFile, jointFile, vocab});
    return names;
}

std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision) {
    return std::string(precision == UnifiedEncoderPrecision::int8 ? streamingEncoderInt8File
                                                                  : streamingEncoderFp16File);
}

std::string ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return std::string(precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File);
}

// "offline_fp16" gives the offline 16-bit encoder, "fp16" the streaming 16-bit one and "offline"
// the offline int8 one. No variant, or any other text, gives the streaming int8 one. Exactly one
// encoder joins the five shared names.
NameSet ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
    const bool offline = variant && startsWith(*variant, "offline");
    const bool fp16 = variant && endsWith(*variant, "fp16");
    const UnifiedEncoderPrecision precision = fp16 ? UnifiedEncoderPrecision::fp16 : UnifiedEncoderPrecision::int8;
    NameSet names = setOf({preprocessorFile, decoderFile, jointDecisionFile, vocab, metadata});
    names.insert(offline ? offlineEncoderFile(precision) : streamingEncoderFile(precision));
    return names;
}

const NameSet& NemotronStreaming::requiredModels() {
    static const NameSet names = setOf({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile,
                                        tokenizer, metadata});
    return names;
}

const NameSet& NemotronMultilingualStreaming::requiredModels() {
    static const NameSet names = setOf({preprocessorFile, encoderFile, decoderFile, jointFile, decoderJointFile,
                                        decoderJointNoEncProjFile, jointNoEncProjBatchedFile});
    return names;
}

const NameSet& CohereTranscribe::requiredModels() {
    static const NameSet names = setOf({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return names;
}

const NameSet& CohereTranscribe::requiredModelsLegacy() {
    static const NameSet names = setOf({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return names;
}

const NameSet& ParaformerZh::requiredModels() {
    static const NameSet names = setOf({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile,
                                        decoderInt8File});
    return names;
}

const NameSet& SenseVoice::requiredModels() {
    static const NameSet names = setOf({preprocessorFile, encoderFile});
    return names;
}

// A nullopt or unrecognised precision compares unequal to both strings and keeps the default
// encoder; the result always holds exactly two names.
NameSet SenseVoice::requiredModels(const std::optional<std::string>& precision) {
    std::string_view encoderName = encoderFile;
    if (precision == "int8") encoderName = encoderInt8File;
    if (precision == "fp32") encoderName = encoderFp32File;
    return setOf({preprocessorFile, encoderName});
}

const NameSet& VAD::requiredModels() {
    static const NameSet names = setOf({sileroVadFile});
    return names;
}

namespace {

// Maps "all", "t64", "t128" and "t256" to their sets; anything else, nullopt included, falls back
// to the required set.
NameSet styleTts2Models(const std::optional<std::string>& variant) {
    if (variant == "all") return StyleTTS2::allModels();
    if (variant == "t64") return StyleTTS2::bucketModels(64);
    if (variant == "t128") return StyleTTS2::bucketModels(128);
    if (variant == "t256") return StyleTTS2::bucketModels(256);
    return StyleTTS2::requiredModels();
}

}  // namespace

// Returns a set by value, so a caller may change the result freely. The variant matters only for
// parakeetV3, senseVoiceSmall, parakeetUnified, diarizer, sortformer, the four lseend entries,
// styletts2 and supertonic3; every other case ignores it.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeetV3:
        // Only the exact text "int4" selects the 4-bit encoder; nullopt and any other variant give
        // int8.
        return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                       : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronMultilingual: return NemotronMultilingualStreaming::requiredModels();
    case Repo::diarizer:
        // Only the exact text "offline" selects OfflineDiarizer's set; nullopt or any other text
        // gives Diarizer's.
        return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return G2P::requiredModels();
    case Repo::kokoroAne: return KokoroAne::requiredModels();
    case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
    // A given variant is taken verbatim as the single required file name, with no suffix added, in
    // place of the default set.
    case Repo::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    // Here the variant is a bundle stem that gets the suffix, so "ami" would require only
    // "ami.mlmodelc".
    case Repo::lseendDihard3: return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case Repo::styletts2: return styleTts2Models(variant);
    case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    }
    // Reached only when repo matches none of the cases above; the result is then an empty set.
    return {};
}

}  // namespace ModelNames

}  // namespace vocalith
