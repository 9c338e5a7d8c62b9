/*
 * Builds arrays whose innermost dimension is padded up to a multiple of aneTileSize, with
 * row-major strides over the padded rows. They live in aneAlignment-aligned memory released with
 * free. calculateOptimalStrides feeds paddedElementCount, createAlignedArray and default views, so
 * all three agree on layout. Failures are ANEMemoryError, whose description is generic text with
 * the case number and whose plainText is the case name.
 */
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vocalith {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

using Case = ANEMemoryUtils::ANEMemoryError::Case;

const char* caseName(Case errorCase) {
    switch (errorCase) {
    case Case::allocationFailed: return "allocationFailed";
    case Case::invalidShape: return "invalidShape";
    case Case::unsupportedDataType: return "unsupportedDataType";
    }
    return "";
}

// The platform's generic text for an error enumeration without descriptions.
std::string genericDescription(Case errorCase) {
    return "The operation couldn\u2019t be completed. (Vocalith.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(errorCase)) + ".)";
}

int64_t extentInElements(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    // The span the layout covers, padding included: the first stride times the first dimension. An
    // empty shape spans nothing.
    return shape.empty() ? 0 : strides[0] * shape[0];
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case errorCase) : Error(genericDescription(errorCase)), case_(errorCase) {}

std::string ANEMemoryUtils::ANEMemoryError::plainText() const { return caseName(case_); }

std::vector<int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<int64_t>& shape) {
    if (shape.empty()) return {};
    std::vector<int64_t> strides(shape.size(), 1);
    int64_t running = 0;
    // The innermost dimension is rounded up to a whole tile; with a tile of 16, shape {2, 3, 5}
    // pads 5 to 16 and gives strides {48, 16, 1}. Each outer stride is the padded size of
    // everything inside it, and any overflow is invalidShape.
    if (__builtin_add_overflow(shape.back(), aneTileSize - 1, &running)) throw ANEMemoryError(Case::invalidShape);
    running = running / aneTileSize * aneTileSize;
    // k-- > 0 visits size - 2 down to 0, and the last multiplication only checks the total for
    // overflow. A one-dimensional shape keeps stride {1}.
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        strides[k] = running;
        if (__builtin_mul_overflow(running, shape[k], &running)) throw ANEMemoryError(Case::invalidShape);
    }
    return strides;
}

std::optional<int64_t> ANEMemoryUtils::paddedElementCount(const std::vector<int64_t>& shape) {
    // Negative dimensions and overflow give nullopt rather than throwing. Zero dimensions are
    // allowed and give a count of 0, as does an empty shape.
    for (int64_t d : shape)
        if (d < 0) return std::nullopt;
    try {
        const auto strides = calculateOptimalStrides(shape);
        int64_t count = 0;
        if (!shape.empty() && __builtin_mul_overflow(strides[0], shape[0], &count)) return std::nullopt;
        return count;
    } catch (const ANEMemoryError&) {
        return std::nullopt;
    }
}

int ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    default: return 4;
    }
}

MLMultiArrayPtr ANEMemoryUtils::createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType, bool zeroClear) {
    const auto elements = paddedElementCount(shape);
    int64_t bytes = 0;
    // bytes is kept far enough below the int64 limit that rounding up to the alignment cannot
    // overflow.
    if (!elements || __builtin_mul_overflow(*elements, getElementSize(dataType), &bytes) ||
        bytes > std::numeric_limits<int64_t>::max() - aneAlignment) {
        throw ANEMemoryError(Case::invalidShape);
    }
    const auto strides = calculateOptimalStrides(shape);
    // Rounded up to a whole number of alignment units and at least one unit, so an empty array
    // still gets a block: with 64-byte alignment, 100 bytes become 128.
    const std::size_t size = std::max<std::size_t>(aneAlignment, (static_cast<std::size_t>(bytes) + aneAlignment - 1) / aneAlignment * aneAlignment);
    void* memory = nullptr;
    if (posix_memalign(&memory, aneAlignment, size) != 0 || memory == nullptr) throw ANEMemoryError(Case::allocationFailed);
    if (zeroClear) std::memset(memory, 0, size);
    try {
        return MLMultiArray::make(shape, dataType, strides, memory, [](void* p) { std::free(p); });
    } catch (...) {
        // If building the array throws, the deleter never took the memory, so it is freed here.
        std::free(memory);
        throw;
    }
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
    if (source.shape() != destination.shape()) throw ANEMemoryError(Case::invalidShape);
    if (source.dataType() != destination.dataType()) throw ANEMemoryError(Case::unsupportedDataType);
    const auto& shape = source.shape();
    if (shape.empty()) return;
    // Both innermost strides must be 1, so each row is one contiguous run of bytes.
    if (source.strides().back() != 1 || destination.strides().back() != 1) throw ANEMemoryError(Case::invalidShape);
    const std::size_t element = static_cast<std::size_t>(getElementSize(source.dataType()));
    auto* from = static_cast<const uint8_t*>(source.dataPointer());
    auto* to = static_cast<uint8_t*>(destination.dataPointer());
    if (source.strides() == destination.strides()) {
        std::memmove(to, from, element * static_cast<std::size_t>(extentInElements(shape, source.strides())));
        return;
    }
    const std::size_t row = element * static_cast<std::size_t>(shape.back());
    const std::size_t outer = shape.size() - 1;
    int64_t rows = 1;
    for (std::size_t d = 0; d < outer; ++d) rows *= shape[d];
    std::vector<int64_t> index(outer, 0);
    // With differing strides, copies one innermost row at a time. For shape {2, 3} with source
    // strides {3, 1} and destination strides {16, 1}, row 1 moves from source element 3 to
    // destination element 16.
    for (int64_t r = 0; r < rows; ++r) {
        int64_t s = 0, t = 0;
        for (std::size_t d = 0; d < outer; ++d) {
            s += index[d] * source.strides()[d];
            t += index[d] * destination.strides()[d];
        }
        std::memmove(to + static_cast<std::size_t>(t) * element, from + static_cast<std::size_t>(s) * element, row);
        // Advances the outer index like an odometer, the last outer dimension fastest, carrying
        // into earlier ones.
        for (std::size_t d = outer; d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
}

MLMultiArrayPtr ANEMemoryUtils::createZeroCopyView(const MLMultiArrayPtr& source, int64_t offset, const std::vector<int64_t>& shape,
                                                   const std::optional<std::vector<int64_t>>& strides) {
    // value_or evaluates its argument first, so the default strides are computed, and an
    // overflowing shape throws, even when strides are given.
    const auto viewStrides = strides.value_or(calculateOptimalStrides(shape));
    if (viewStrides.size() != shape.size() || offset < 0) throw ANEMemoryError(Case::invalidShape);
    const int64_t element = getElementSize(source->dataType());
    const int64_t viewExtent = element * extentInElements(shape, viewStrides);
    const int64_t sourceExtent = element * extentInElements(source->shape(), source->strides());
    if (sourceExtent < offset * element + viewExtent) throw ANEMemoryError(Case::invalidShape);
    auto* start = static_cast<uint8_t*>(source->dataPointer()) + offset * element;
    // The view holds its source, so the memory it points into outlives it.
    return MLMultiArray::make(shape, source->dataType(), viewStrides, start, [keep = source](void*) {});
}

MLMultiArrayPtr ANEMemoryUtils::convertToFloat16(const MLMultiArray& array) {
    if (array.dataType() != MLMultiArrayDataType::float32) throw ANEMemoryError(Case::unsupportedDataType);
    // Only float32 input is accepted. The float16 array is allocated without zero-clearing and
    // then handed to copyFrom.
    auto result = createAlignedArray(array.shape(), MLMultiArrayDataType::float16, false);
    result->copyFrom(array);
    return result;
}

// Reads the first and last elements into volatile locals, so the compiler keeps both reads. An
// empty array is left untouched.
void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() == 0) return;
    volatile float first = array.floatValue(0);
    volatile float last = array.floatValue(array.count() - 1);
    (void)first;
    (void)last;
}

}  // namespace vocalith
