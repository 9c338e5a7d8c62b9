#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Base/Error.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

// Allocation, stride, copy, view and conversion helpers for the Core ML tensors the library
// fills itself: 64-byte aligned memory whose innermost rows are padded to 16 elements.
class ANEMemoryUtils {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    class ANEMemoryError : public Error {
    public:
        enum class Case { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Case errorCase);
        Case errorCase() const noexcept { return case_; }
        std::string plainText() const override;

    private:
        Case case_;
    };

    ANEMemoryUtils() = delete;

    // Row-major strides with the innermost extent rounded up to a multiple of 16; a shape whose
    // padded size does not fit 64 bits is refused with invalidShape.
    static std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
    // Elements an array of `shape` spans with its rows padded; none when a dimension is negative
    // or the product does not fit 64 bits.
    static std::optional<int64_t> paddedElementCount(const std::vector<int64_t>& shape);
    static int getElementSize(coreml::MLMultiArrayDataType dataType);
    // An array owning 64-byte aligned memory laid out with calculateOptimalStrides.
    static coreml::MLMultiArrayPtr createAlignedArray(const std::vector<int64_t>& shape,
                                                      coreml::MLMultiArrayDataType dataType, bool zeroClear);
    // Copies between two arrays of one shape and data type whose innermost strides are 1; other
    // pairs are refused with invalidShape or unsupportedDataType.
    static void strideAwareCopy(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination);
    // An array over the source's memory from element `offset`; it keeps the source alive.
    static coreml::MLMultiArrayPtr createZeroCopyView(const coreml::MLMultiArrayPtr& source, int64_t offset,
                                                      const std::vector<int64_t>& shape,
                                                      const std::optional<std::vector<int64_t>>& strides = std::nullopt);
    static coreml::MLMultiArrayPtr convertToFloat16(const coreml::MLMultiArray& array);
};

// Reads the first and last element of a non-empty array (touches its memory before a prediction).
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

}  // namespace vocalith
