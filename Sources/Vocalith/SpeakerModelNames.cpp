/*
 * Maps the speaker-diarization model choices to bundle file names, and builds the set of files
 * each family needs. Each Sortformer variant reads its name and stream geometry from a constexpr
 * table indexed by its case value. That geometry yields both a default configuration and a
 * compatibility check against any configuration. LS-EEND names join a training-set name with a
 * step size, and each bundle sits in a folder named for that step. Every requiredModels builds its
 * set once, in a function-local static, and returns it by reference.
 */
#include "Vocalith/SpeakerModelNames.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace vocalith::ModelNames {

namespace {

// One row per Sortformer case: the bundle name and the chunk, right-context, FIFO and
// cache-update-period values that defaultConfiguration and isCompatible read.
struct SortformerGeometry {
    std::string_view name;
    int64_t chunkLen;
    int64_t chunkRightContext;
    int64_t fifoLen;
    int64_t spkcacheUpdatePeriod;
};

// Indexed directly by Variant::Case, so row i must describe case i, and a new case needs a row at
// the same position as well as a larger array here and in allCases.
constexpr std::array<SortformerGeometry, 6> sortformerVariants = {{
    {"Sortformer_v2", 6, 7, 40, 31},
    {"Sortformer_v2.1", 6, 7, 40, 31},
    {"SortformerNvidiaLow_v2", 6, 7, 188, 144},
    {"SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
    {"SortformerNvidiaHigh_v2", 340, 40, 40, 340},
    {"SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
}};

// Geometry shared by every variant. isCompatible multiplies the chunk's frame span by the
// subsampling factor: fastV2_1 gives (6 + 1 + 7) × 8 = 112 mel frames, highContextV2 gives (340 +
// 1 + 40) × 8 = 3048.
constexpr int64_t sortformerLeftContext = 1;
constexpr int64_t sortformerSubsampling = 8;
constexpr int64_t sortformerCacheLen = 188;

// Indexed by LSEEND::Variant::Case, so the order must stay ami, callhome, dihard2, dihard3.
constexpr std::array<std::string_view, 4> lseendNames = {"ls_eend_ami", "ls_eend_ch", "ls_eend_dih2",
                                                         "ls_eend_dih3"};

}  // namespace

// C++ initializes the static once, on the first call, even under concurrent callers.
const NameSet& Diarizer::requiredModels() {
    static const NameSet names{std::string(segmentationFile), std::string(embeddingFile)};
    return names;
}

const NameSet& OfflineDiarizer::requiredModels() {
    static const NameSet names{std::string(segmentationFile), std::string(fbankFile), std::string(embeddingFile),
                               std::string(pldaRhoFile), std::string(pldaParameters)};
    return names;
}

namespace Sortformer {

const std::array<Variant, 6>& Variant::allCases() {
    static constexpr std::array<Variant, 6> cases{fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2,
                                                  highContextV2_1};
    return cases;
}

// value_ indexes the table without a bounds check, so only the declared cases are valid.
std::string Variant::name() const { return std::string(sortformerVariants[value_].name); }
std::string Variant::fileName() const { return name() + ".mlmodelc"; }
int64_t Variant::chunkLen() const { return sortformerVariants[value_].chunkLen; }
int64_t Variant::chunkRightContext() const { return sortformerVariants[value_].chunkRightContext; }
int64_t Variant::fifoLen() const { return sortformerVariants[value_].fifoLen; }
int64_t Variant::spkcacheUpdatePeriod() const { return sortformerVariants[value_].spkcacheUpdatePeriod; }

// For fastV2_1 this passes, in order: the variant, then 6, 1, 7, 40, 188 and 31.
SortformerConfig Variant::defaultConfiguration() const {
    return SortformerConfig(*this, chunkLen(), sortformerLeftContext, chunkRightContext(), fifoLen(),
                            sortformerCacheLen, spkcacheUpdatePeriod());
}

// The configuration must span the same mel frames and use the same FIFO length and a cache of 188.
// The update period is not compared. A configuration whose checked frame count is empty is
// incompatible.
bool Variant::isCompatible(const SortformerConfig& config) const {
    const auto frames = config.checkedChunkMelFrames();
    const int64_t expected = (chunkLen() + sortformerLeftContext + chunkRightContext()) * sortformerSubsampling;
    return frames && *frames == expected && config.fifoLen == fifoLen() && config.spkcacheLen == sortformerCacheLen;
}

std::string bundle(Variant variant) { return variant.fileName(); }

std::optional<std::string> bundle(const SortformerConfig& config) {
    // A configuration with no model variant names no bundle.
    if (!config.modelVariant) return std::nullopt;
    return config.modelVariant->fileName();
}

// The file names of all six variants.
const NameSet& requiredModels() {
    static const NameSet names = [] {
        NameSet out;
        for (Variant variant : Variant::allCases()) out.insert(variant.fileName());
        return out;
    }();
    return names;
}

}  // namespace Sortformer

namespace LSEEND {

const std::array<StepSize, 5>& StepSize::allCases() {
    static constexpr std::array<StepSize, 5> cases{step100ms, step200ms, step300ms, step400ms, step500ms};
    return cases;
}

// Only 1 to 5 map to a case, so 0 or 6 gives no step.
std::optional<StepSize> StepSize::fromRawValue(int rawValue) {
    if (rawValue < 1 || rawValue > 5) return std::nullopt;
    return StepSize(static_cast<Case>(rawValue));
}

// rawValue 3 gives "300ms".
std::string StepSize::description() const { return std::to_string(rawValue() * 100) + "ms"; }

const std::array<Variant, 4>& Variant::allCases() {
    static constexpr std::array<Variant, 4> cases{ami, callhome, dihard2, dihard3};
    return cases;
}

std::string Variant::name() const { return std::string(lseendNames[value_]); }

Repo Variant::repo() const {
    switch (value_) {
    case ami: return Repo::lseendAmi;
    case callhome: return Repo::lseendCallHome;
    case dihard2: return Repo::lseendDihard2;
    case dihard3: return Repo::lseendDihard3;
    }
    // Reached only by a value outside the four cases.
    return Repo::lseendDihard3;
}

std::string Variant::name(StepSize step) const { return name() + "_" + step.description(); }

// ami with step200ms gives "200ms/ls_eend_ami_200ms.mlmodelc".
std::string Variant::fileName(StepSize step) const {
    return step.description() + "/" + name(step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

// Every variant at every step: 4 × 5 = 20 paths.
const NameSet& requiredModels() {
    static const NameSet names = [] {
        NameSet out;
        for (Variant variant : Variant::allCases()) {
            for (StepSize step : StepSize::allCases()) out.insert(variant.fileName(step));
        }
        return out;
    }();
    return names;
}

}  // namespace LSEEND

}  // namespace vocalith::ModelNames
