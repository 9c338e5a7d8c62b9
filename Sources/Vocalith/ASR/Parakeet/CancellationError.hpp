#pragma once

#include "Base/Error.hpp"

#include <stop_token>

namespace vocalith {

// Thrown where a long operation notices that its caller asked it to stop.
class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
    std::string plainText() const override { return "CancellationError()"; }

    // Throws when a stop was requested on `token`.
    static void check(const std::stop_token& token) {
        if (token.stop_requested()) throw CancellationError();
    }
};

}  // namespace vocalith
