#pragma once

#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace coreml {

// Which shapes a multi-array feature accepts besides its default shape.
struct MLMultiArrayShapeConstraint {
    enum class Type { fixed, enumerated, range };
    struct SizeRange {
        int64_t lowerBound = 1;
        int64_t upperBound = -1;  // negative: unbounded
    };

    Type type = Type::fixed;
    std::vector<std::vector<int64_t>> enumeratedShapes;  // Type::enumerated
    std::vector<SizeRange> sizeRanges;                   // Type::range, one per dimension
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    std::vector<int64_t> multiArrayShape;  // the default shape
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;
    bool isOptional = false;

    // True when an array of `shape` is acceptable for this feature.
    bool allowsShape(const std::vector<int64_t>& shape) const;
};

}  // namespace coreml
