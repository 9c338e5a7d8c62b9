/*
 * Both tests scan the fixed language lists in order. The chunk limit is the CJK one only for codes
 * in cjkLanguages, so an unknown code gets the Latin limit.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

namespace vocalith::Supertonic3Constants {

bool isAvailable(std::string_view language) {
    return std::find(availableLanguages.begin(), availableLanguages.end(), language) != availableLanguages.end();
}

bool isCJK(std::string_view language) { return std::find(cjkLanguages.begin(), cjkLanguages.end(), language) != cjkLanguages.end(); }

int maxChunkLength(std::string_view language) { return isCJK(language) ? maxChunkLengthCJK : maxChunkLengthLatin; }

}  // namespace vocalith::Supertonic3Constants
