#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {

// An ordered batch of feature providers: the input and result of batch predictions.
class MLArrayBatchProvider {
public:
    MLArrayBatchProvider() = default;
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array);

    int64_t count() const noexcept { return static_cast<int64_t>(array_.size()); }
    // The provider at `index`; MLModelError when out of range.
    std::shared_ptr<MLFeatureProvider> features(int64_t index) const;
    const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const noexcept { return array_; }

private:
    std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

}  // namespace coreml
