#pragma once

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"

#include <optional>
#include <string>

namespace vocalith {

// The four published Parakeet TDT model versions and their fixed constants and bundle layout.
class AsrModelVersion {
public:
    enum Case { v2, v3, tdtCtc110m, tdtJa };

    constexpr AsrModelVersion(Case value) : value_(value) {}  // NOLINT: converts like an enumeration
    constexpr operator Case() const { return value_; }

    // "v2", "v3", "tdtCtc110m", "tdtJa".
    std::string caseName() const;

    int blankId() const;
    int decoderLayers() const;
    int encoderHiddenSize() const;
    // Preprocessor and encoder in one model.
    bool hasFusedEncoder() const { return value_ == tdtCtc110m; }
    Repo repo() const;

    std::string preprocessorFile() const { return "Preprocessor.mlmodelc"; }
    // None for the fused version; the v3 file depends on the precision.
    std::optional<std::string> encoderFile(ParakeetEncoderPrecision precision) const;
    std::string decoderFile() const;
    std::string jointFile() const;
    std::string vocabularyFile() const;
    ModelNames::NameSet requiredModels(ParakeetEncoderPrecision precision) const;
    // The precision's raw value for v3, none for the others.
    std::optional<std::string> downloadVariant(ParakeetEncoderPrecision precision) const;

private:
    Case value_;
};

}  // namespace vocalith
