#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace coreml {

enum class MLMultiArrayDataType { float32, float16, float64, int32 };

// Bytes per element of a data type.
std::size_t elementSize(MLMultiArrayDataType dataType);
// "Float32", "Float16", "Float64", "Int32": the spelling bundles use in their descriptions.
std::string dataTypeName(MLMultiArrayDataType dataType);

class MLMultiArray;
using MLMultiArrayPtr = std::shared_ptr<MLMultiArray>;

// An n-dimensional array of numbers, in memory of its own (64-byte aligned, zero-filled,
// contiguous) or in caller memory described by element strides (rows may be padded).
// Logical indices are row-major over `shape()`, whatever the strides.
class MLMultiArray {
public:
    static MLMultiArrayPtr make(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
    // An array of its own that `fill` writes every element of, not zero-filled first (a
    // prediction's outputs: a cache of megabytes is written once, not twice).
    static MLMultiArrayPtr makeFilled(std::vector<int64_t> shape, MLMultiArrayDataType dataType, const std::function<void(MLMultiArray&)>& fill);
    // Wraps caller memory; `deallocator` (may be empty) is called with `data` when the array dies.
    static MLMultiArrayPtr make(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                std::vector<int64_t> strides, void* data,
                                std::function<void(void*)> deallocator);

    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const std::vector<int64_t>& shape() const noexcept { return shape_; }
    const std::vector<int64_t>& strides() const noexcept { return strides_; }
    MLMultiArrayDataType dataType() const noexcept { return dataType_; }
    int64_t count() const noexcept { return count_; }
    void* dataPointer() const noexcept { return data_; }
    // True when the strides are the row-major strides of the shape (no padding).
    bool isContiguous() const noexcept { return contiguous_; }

    // Typed view of the memory; T must have the element size of the data type
    // (float, _Float16/uint16_t, double, int32_t), else MLModelError.
    template <typename T>
    T* data() const {
        checkElementSize(sizeof(T));
        return static_cast<T*>(data_);
    }

    // Element offset (in elements from dataPointer()) of a logical row-major index.
    int64_t elementOffset(int64_t linearIndex) const;
    float floatValue(int64_t linearIndex) const;
    // An int32 element exactly; any other type converted through float and truncated.
    int32_t int32Value(int64_t linearIndex) const;
    void setFloatValue(int64_t linearIndex, float value);
    std::vector<float> toFloatVector() const;

    // Bulk conversions in logical order, honouring strides and data type. `count()` values.
    void copyToFloats(float* out) const;
    void copyFromFloats(const float* in);
    void copyToInt32(int32_t* out) const;
    void copyFromInt32(const int32_t* in);
    // Copies the values of another array of the same shape (any data type or strides).
    void copyFrom(const MLMultiArray& other);

private:
    MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                 void* data, std::function<void(void*)> deallocator);
    void checkElementSize(std::size_t size) const;
    template <typename Visit>
    void forEachOffset(Visit&& visit) const;

    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MLMultiArrayDataType dataType_;
    int64_t count_ = 0;
    bool contiguous_ = true;
    void* data_ = nullptr;
    std::function<void(void*)> deallocator_;
};

}  // namespace coreml
