/*
 * Concatenates the characters into one string while recording each one's byte start, plus a final
 * entry for the end, so run can slice any span of them.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCharacterText.hpp"

namespace vocalith {

MandarinCharacterText::MandarinCharacterText(const std::vector<std::string>& characters) {
    starts_.reserve(characters.size() + 1);
    for (const std::string& character : characters) {
        starts_.push_back(text_.size());
        text_ += character;
    }
    starts_.push_back(text_.size());
}

}  // namespace vocalith
