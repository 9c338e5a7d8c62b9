#pragma once

#include "Base/Error.hpp"

#include <string>

namespace coreml {

// The runtime's one error type. Every message names what failed: the bundle file, the op
// (type and name) or the feature, so that a load or prediction failure can be traced.
class MLModelError : public vocalith::Error {
public:
    enum class Case {
        generic,      // anything not covered below
        featureType,  // a missing or ill-typed/ill-shaped feature
        io,           // a file of the bundle missing or unreadable
        parameters,   // a bad argument to the API (shape, stride, index)
        invalidModel  // malformed program, unknown op, bad weight blob
    };

    MLModelError(Case errorCase, std::string message);

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return description(); }
    std::string plainText() const override;

    static const char* caseName(Case errorCase);

private:
    Case case_;
};

}  // namespace coreml
