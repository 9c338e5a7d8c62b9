/*
 * Builds the engine's two error cases and renders them as plain text tagged with the case name.
 */
#include "engine/EngineError.hpp"

namespace engine {

EngineError::EngineError(Case kind, std::string text) : Error(std::move(text)), kind_(kind) {}

EngineError EngineError::usage(std::string text) { return {Case::usage, std::move(text)}; }

EngineError EngineError::internalError(std::string text) {
    return {Case::internalError, std::move(text)};
}

std::string EngineError::plainText() const {
    return caseWithString(kind_ == Case::usage ? "usage" : "internalError", text());
}

}  // namespace engine
