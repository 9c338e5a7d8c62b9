#pragma once

#include "Base/Error.hpp"

#include <string>

namespace mlbundle {

// Every failure of the bundle writer: bad caller input, a program it cannot read, a weight it
// does not know, or a file it cannot write. The message names the offending item.
class WriterError : public vocalith::Error {
public:
    enum class Case { invalidArgument, invalidProgram, invalidWeight, ioFailure };

    WriterError(Case kind, std::string message);

    Case kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::string plainText() const override;

private:
    Case kind_;
    std::string message_;
};

}  // namespace mlbundle
