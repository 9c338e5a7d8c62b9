#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"

#include <algorithm>

namespace vocalith {

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    const std::u32string scalars = VocabularyText::scalars(text);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
               (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007;
    });
}

}  // namespace vocalith
