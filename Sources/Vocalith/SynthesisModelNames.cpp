/*
 * Builds the sets of file names that each speech-synthesis engine needs. Fixed sets are built
 * once, in function-local statics, and returned by reference. Sets that depend on precision,
 * placement, length bucket or vector-estimator variant are built anew on each call. Two helpers do
 * the building: united adds names to a copy of a set, and setOf starts from an empty one.
 * Supertonic3's variant-aware requiredFiles joins the shared models and companion files with the
 * vector-estimator files that the variant's prefix selects.
 */
#include "Vocalith/SynthesisModelNames.hpp"

namespace vocalith::ModelNames {

namespace {

// base is a by-value parameter, so a cached set passed in, such as requiredCoreMLModels(), is
// copied and never changed.
NameSet united(NameSet base, std::initializer_list<std::string_view> extra) {
    for (std::string_view name : extra) base.emplace(name);
    return base;
}

NameSet setOf(std::initializer_list<std::string_view> names) { return united({}, names); }

}  // namespace

const NameSet& G2P::requiredModels() {
    static const NameSet names = setOf({encoderFile, decoderFile, vocabularyFile});
    return names;
}

const NameSet& MultilingualG2P::requiredModels() {
    static const NameSet names = setOf({encoderFile, decoderFile});
    return names;
}

const NameSet& KokoroAne::requiredCoreMLModels() {
    static const NameSet names = setOf({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return names;
}

// Each language set is the shared Core ML set plus the vocabulary and that language's default
// voice; the Chinese set also adds the g2pw model.
const NameSet& KokoroAne::requiredModels() {
    static const NameSet names = united(requiredCoreMLModels(), {vocab, defaultVoiceFile});
    return names;
}

const NameSet& KokoroAne::requiredModelsZh() {
    static const NameSet names = united(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
    return names;
}

const NameSet& KokoroAne::requiredModelsJa() {
    static const NameSet names = united(requiredCoreMLModels(), {vocab, defaultVoiceFileJa});
    return names;
}

std::string PocketTTS::flowlmStepFileFor(PocketTtsPrecision precision) {
    // fp16 selects flowlmStepFile; every other precision selects flowlmStepV2File.
    return std::string(precision == PocketTtsPrecision::fp16 ? flowlmStepFile : flowlmStepV2File);
}

NameSet PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    // Only the gpu placement depends on precision. The ane and aneState placements list fixed
    // files.
    switch (placement) {
    case PocketTtsModelPlacement::gpu:
        return united(setOf({condPrefillFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir}),
                      {flowlmStepFileFor(precision)});
    case PocketTtsModelPlacement::ane:
        return setOf({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::aneState:
        return setOf({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    // Reached only by a placement outside the three cases.
    return {};
}

NameSet PocketTTS::requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

const NameSet& PocketTTS::requiredModels() {
    // The cached default is fp16 on the gpu placement.
    static const NameSet names = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return names;
}

const NameSet& StyleTTS2::requiredModels() {
    static const NameSet names = setOf({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile,
                                        durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile,
                                        decoderUpsampleFile});
    return names;
}

const NameSet& StyleTTS2::allModels() {
    // Every file of the required set, plus the BERT and diffusion-sampler bundles for buckets 64,
    // 128 and 256.
    static const NameSet names =
        united(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                  fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
    return names;
}

NameSet StyleTTS2::bucketModels(int t) {
    // Only buckets 64, 128 and 256 have files; any other value, such as 96, gives an empty set.
    switch (t) {
    case 64: return setOf({bertT64File, fusedDiffusionSamplerT64File});
    case 128: return setOf({bertT128File, fusedDiffusionSamplerT128File});
    case 256: return setOf({bertT256File, fusedDiffusionSamplerT256File});
    default: return {};
    }
}

const NameSet& Supertonic3::requiredModels() {
    static const NameSet names = setOf({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
    return names;
}

const NameSet& Supertonic3::sharedModelFiles() {
    // The required models without the vector estimator, which the variant-aware requiredFiles
    // chooses separately.
    static const NameSet names = setOf({textEncoderFile, durationPredictorFile, vocoderFile});
    return names;
}

const NameSet& Supertonic3::companionFiles() {
    static const NameSet names = setOf({configFile, unicodeIndexerFile});
    return names;
}

const NameSet& Supertonic3::requiredFiles() {
    static const NameSet names = united(requiredModels(), {configFile, unicodeIndexerFile});
    return names;
}

std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
    std::string name(vectorEstimator);
    // The bucket comes before the suffix: bucket 128 with suffix "x" gives vectorEstimator +
    // "_L128_x".
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}

std::string Supertonic3::vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix,
                                                std::optional<int> bucket) {
    const std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // Only the plain name stays at the top level; any suffix or bucket places the file under
    // variantsSubdir.
    if (!precisionSuffix && !bucket) return file;
    return std::string(variantsSubdir) + "/" + file;
}

NameSet Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet names = sharedModelFiles();
    names.insert(companionFiles().begin(), companionFiles().end());
    const std::string variant = veVariant.value_or("");
    // rfind at position 0 tests the prefix, and substr(4) drops it. "dyn-x" selects one unbucketed
    // file with suffix "x". "ane-x" selects one file per entry of aneBuckets. Any other value, or
    // none at all, selects the default estimator.
    if (variant.rfind("dyn-", 0) == 0) {
        names.insert(vectorEstimatorFileFor(variant.substr(4), std::nullopt));
    } else if (variant.rfind("ane-", 0) == 0) {
        for (int bucket : aneBuckets) names.insert(vectorEstimatorFileFor(variant.substr(4), bucket));
    } else {
        names.emplace(vectorEstimatorFile);
    }
    return names;
}

}  // namespace vocalith::ModelNames
