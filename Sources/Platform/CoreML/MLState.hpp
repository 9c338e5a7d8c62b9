#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace coreml {

// The state buffers of one stateful model session, made by MLModel::makeState() (zero-filled)
// and carried across predictions. A state belongs to the model that made it; predictions that
// share one state are serialised on it.
class MLState {
public:
    explicit MLState(std::map<std::string, MLMultiArrayPtr> buffers, const void* owner);

    std::vector<std::string> stateNames() const;
    // The live buffer of a state (its declared shape and data type); reading or writing it
    // between predictions reads or changes the state. MLModelError for an unknown name.
    MLMultiArrayPtr multiArray(const std::string& name) const;

    const void* owner() const noexcept { return owner_; }
    std::mutex& mutex() const noexcept { return mutex_; }

private:
    std::map<std::string, MLMultiArrayPtr> buffers_;
    const void* owner_;
    mutable std::mutex mutex_;
};

}  // namespace coreml
