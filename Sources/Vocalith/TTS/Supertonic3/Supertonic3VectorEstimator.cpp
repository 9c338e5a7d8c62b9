/*
 * Maps each quantization to its file-name suffix and derives, per estimator kind, the download
 * variant name and model file names through ModelNames. For fp16Dynamic, `quantization()` hides
 * the stored quantization, so equality compares that kind alone.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include "Vocalith/ModelNames.hpp"

namespace vocalith {

namespace Names = ModelNames::Supertonic3;

namespace Supertonic3Quantizations {

namespace {
constexpr std::array<std::string_view, 3> rawValues = {"int8", "int6", "int4"};
}  // namespace

// Indexed by the enumerator's underlying value, so rawValues must list the suffixes in enum order.
std::string_view rawValue(Supertonic3Quantization quantization) { return rawValues[static_cast<size_t>(quantization)]; }

std::optional<Supertonic3Quantization> fromRawValue(std::string_view text) {
    // Linear search over allCases; any text not equal to a suffix, including a different case,
    // gives nullopt.
    for (const Supertonic3Quantization quantization : allCases) {
        if (rawValue(quantization) == text) return quantization;
    }
    return std::nullopt;
}

}  // namespace Supertonic3Quantizations

std::optional<Supertonic3Quantization> Supertonic3VectorEstimator::quantization() const {
    if (kind_ == Kind::fp16Dynamic) return std::nullopt;
    return quantization_;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    const std::string suffix(Supertonic3Quantizations::rawValue(quantization_));
    switch (kind_) {
    // E.g. aneBucketed at int4 gives "ane-int4".
    case Kind::dynamic: return "dyn-" + suffix;
    case Kind::aneBucketed: return "ane-" + suffix;
    case Kind::fp16Dynamic: break;
    }
    return std::nullopt;
}

std::optional<std::string> Supertonic3VectorEstimator::anyLengthFile() const {
    switch (kind_) {
    // A nullopt bucket asks ModelNames for the quantized any-length file rather than a bucket's
    // file.
    case Kind::dynamic: return Names::vectorEstimatorFileFor(std::string(Supertonic3Quantizations::rawValue(quantization_)), std::nullopt);
    case Kind::fp16Dynamic: return std::string(Names::vectorEstimatorFile);
    case Kind::aneBucketed: break;
    }
    return std::nullopt;
}

std::string Supertonic3VectorEstimator::bucketFile(int bucket) const {
    return Names::vectorEstimatorFileFor(std::string(Supertonic3Quantizations::rawValue(quantization_)), bucket);
}

}  // namespace vocalith
