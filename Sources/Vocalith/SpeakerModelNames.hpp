#pragma once

#include "Vocalith/ModelNameSet.hpp"
#include "Vocalith/Repo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct SortformerConfig;

// File names of the speaker diarization families.
namespace ModelNames {

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Sortformer {

// One published Sortformer bundle and the stream geometry it was exported for.
class Variant {
public:
    enum Case { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };

    constexpr Variant(Case value) : value_(value) {}  // NOLINT: a case converts like an enumeration
    constexpr operator Case() const { return value_; }
    static const std::array<Variant, 6>& allCases();

    std::string name() const;
    std::string fileName() const;
    int64_t chunkLen() const;
    int64_t chunkRightContext() const;
    int64_t fifoLen() const;
    int64_t spkcacheUpdatePeriod() const;

    SortformerConfig defaultConfiguration() const;
    // Whether a configuration feeds this bundle the input shapes it was exported with.
    bool isCompatible(const SortformerConfig& config) const;

private:
    Case value_;
};

inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
std::string bundle(Variant variant);
std::optional<std::string> bundle(const SortformerConfig& config);
const NameSet& requiredModels();

}  // namespace Sortformer

namespace LSEEND {

// Model step: how much audio one model update consumes.
class StepSize {
public:
    enum Case { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };

    constexpr StepSize(Case value) : value_(value) {}  // NOLINT: a case converts like an enumeration
    constexpr operator Case() const { return value_; }
    static const std::array<StepSize, 5>& allCases();
    static std::optional<StepSize> fromRawValue(int rawValue);

    int rawValue() const { return static_cast<int>(value_); }
    // "100ms" .. "500ms".
    std::string description() const;

private:
    Case value_;
};

// Training-set variant of the LS-EEND models, each in its own catalogue entry.
class Variant {
public:
    enum Case { ami, callhome, dihard2, dihard3 };

    constexpr Variant(Case value) : value_(value) {}  // NOLINT: a case converts like an enumeration
    constexpr operator Case() const { return value_; }
    static const std::array<Variant, 4>& allCases();

    std::string name() const;
    std::string description() const { return name(); }
    Repo repo() const;
    std::string name(StepSize step) const;
    // The bundle in its per-step sub-folder: "100ms/ls_eend_dih3_100ms.mlmodelc".
    std::string fileName(StepSize step) const;

private:
    Case value_;
};

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
std::vector<std::string> bundle(Variant variant, StepSize step);
std::vector<std::string> defaultBundle();
const NameSet& requiredModels();

}  // namespace LSEEND

}  // namespace ModelNames

}  // namespace vocalith
