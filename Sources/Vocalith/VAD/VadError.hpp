/*
 * Declares the VAD error: a case plus a message that only modelProcessingFailed uses. Values are
 * created through static factories because the constructor is private; the base Error holds the
 * description built from the case.
 */
#pragma once

#include "Base/Error.hpp"

#include <string>
#include <string_view>

namespace vocalith {

// Failures of voice activity detection.
class VadError : public Error {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string message);
    static VadError notInitialized() { return VadError(Case::notInitialized); }
    static VadError modelLoadingFailed() { return VadError(Case::modelLoadingFailed); }

    Case errorCase() const noexcept { return case_; }
    // The payload of `modelProcessingFailed`; empty for the other cases.
    const std::string& message() const noexcept { return message_; }

    std::string plainText() const override;
    static std::string_view caseName(Case errorCase);

private:
    // The message defaults to empty, which is what notInitialized and modelLoadingFailed rely on.
    explicit VadError(Case errorCase, std::string message = {});

    Case case_;
    std::string message_;
};

}  // namespace vocalith
