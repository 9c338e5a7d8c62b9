#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coreml {

// Element type of a value inside the runtime: every float type computes in fp32, every
// integer type in int32, bool as int32 0/1, so each element is 4 bytes.
enum class DType : uint8_t { float32, int32, boolean };

using Shape = std::vector<int64_t>;

// A view of one value during execution: its type, shape and memory (owned elsewhere).
struct Tensor {
    DType dtype = DType::float32;
    Shape shape;
    void* data = nullptr;

    int64_t count() const {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return n;
    }
    int64_t rank() const { return static_cast<int64_t>(shape.size()); }
    bool isFloat() const { return dtype == DType::float32; }
    float* f() const { return static_cast<float*>(data); }
    int32_t* i() const { return static_cast<int32_t*>(data); }
    // Element as a double / integer whatever the dtype.
    double number(int64_t index) const { return isFloat() ? f()[index] : i()[index]; }
};

// The most elements one value may hold (2^36, 256 GiB of 4-byte elements): a shape past it, or
// one whose count would overflow on the way, is a malformed program rather than an allocation.
constexpr int64_t kMaxElements = int64_t{1} << 36;

// The element count of a shape; an MLModelError when a dimension is negative or the count
// passes kMaxElements.
int64_t shapeCount(const Shape& shape);
// The product of a shape's positive dimensions (a dimension of 0 still leaves the strides of
// the others to compute), or -1 when it passes kMaxElements; negative dimensions (not yet
// known) are left out.
int64_t boundedCount(const Shape& shape);
// a · b for two non-negative sizes, or -1 when it passes kMaxElements.
int64_t boundedProduct(int64_t a, int64_t b);
std::string shapeText(const Shape& shape);
// Row-major strides (in elements) of a shape.
Shape contiguousStrides(const Shape& shape);
// The MIL dtype names ("fp16", "int32", "bool", ...) mapped to the runtime's element type.
DType dtypeForMilName(const std::string& name);

}  // namespace coreml
