#include "Platform/CoreML/Tensor.hpp"

namespace coreml {

int64_t shapeCount(const Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

Shape contiguousStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

DType dtypeForMilName(const std::string& name) {
    if (name == "bool") return DType::boolean;
    if (name.rfind("fp", 0) == 0 || name == "bf16") return DType::float32;
    return DType::int32;
}

}  // namespace coreml
