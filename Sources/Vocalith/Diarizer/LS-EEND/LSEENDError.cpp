/*
 * Gives an LS-EEND error as its case name, joined by caseWithString to the message for the three
 * cases that carry one.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

namespace vocalith {

std::string LSEENDError::plainText() const {
    switch (case_) {
    case Case::initializationFailed: return caseWithString("initializationFailed", description());
    case Case::inferenceFailed: return caseWithString("inferenceFailed", description());
    case Case::invalidInputSize: return caseWithString("invalidInputSize", description());
    case Case::notInitialized: return "notInitialized";
    }
    // Reached only for a value outside the four cases, which yields an empty string.
    return {};
}

}  // namespace vocalith
