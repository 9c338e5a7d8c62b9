#pragma once

#include "Base/Error.hpp"

#include <string>

namespace engine {

// The engine's own failures. The carried text is the complete message of the "error" event,
// and either case ends the process with status 64.
class EngineError : public vocalith::Error {
public:
    enum class Case { usage, internalError };

    // The command line or its input file is unusable.
    static EngineError usage(std::string text);
    // A resource the engine needs cannot be set up (a buffer, a capture device, a permission).
    static EngineError internalError(std::string text);

    Case kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return description(); }
    std::string plainText() const override;

private:
    EngineError(Case kind, std::string text);

    Case kind_;
};

}  // namespace engine
