#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// The weight quantization of a vector-estimator variant; the raw value is its file-name suffix.
enum class Supertonic3Quantization { int8, int6, int4 };

namespace Supertonic3Quantizations {
inline constexpr std::array<Supertonic3Quantization, 3> allCases = {Supertonic3Quantization::int8, Supertonic3Quantization::int6,
                                                                    Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> fromRawValue(std::string_view text);
}  // namespace Supertonic3Quantizations

// Which vector-estimator model the store loads: one any-length model at a quantization, one
// fixed-length model per latent-length bucket at a quantization, or the unquantized any-length
// model at the top of the model folder.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) { return {Kind::dynamic, quantization}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) { return {Kind::aneBucketed, quantization}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int8}; }
    static Supertonic3VectorEstimator defaultOption() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const noexcept { return kind_; }
    // Absent for fp16Dynamic.
    std::optional<Supertonic3Quantization> quantization() const;
    // "dyn-" or "ane-" + the quantization; absent for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    // The any-length model's file relative to the model folder; absent for the bucketed kind.
    std::optional<std::string> anyLengthFile() const;
    // The bucket's file relative to the model folder (bucketed kind only).
    std::string bucketFile(int bucket) const;

    bool operator==(const Supertonic3VectorEstimator& other) const { return kind_ == other.kind_ && quantization() == other.quantization(); }

private:
    Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization quantization) : kind_(kind), quantization_(quantization) {}

    Kind kind_;
    Supertonic3Quantization quantization_;
};

}  // namespace vocalith
