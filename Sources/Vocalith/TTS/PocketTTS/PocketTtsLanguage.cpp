/*
 * Maps each language pack to its raw string name and back. The layer count and the repository
 * folder are both derived from that name.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace vocalith::PocketTtsLanguages {

std::string_view rawValue(PocketTtsLanguage language) {
    switch (language) {
    case PocketTtsLanguage::english: return "english";
    case PocketTtsLanguage::french24L: return "french_24l";
    case PocketTtsLanguage::german: return "german";
    case PocketTtsLanguage::german24L: return "german_24l";
    case PocketTtsLanguage::italian: return "italian";
    case PocketTtsLanguage::italian24L: return "italian_24l";
    case PocketTtsLanguage::portuguese: return "portuguese";
    case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
    case PocketTtsLanguage::spanish: return "spanish";
    case PocketTtsLanguage::spanish24L: return "spanish_24l";
    }
    // Reached only by a value outside the enumerators, which then reads as english.
    return "english";
}

std::optional<PocketTtsLanguage> fromRawValue(std::string_view text) {
    // Scans all ten cases, so a name matching none gives nullopt.
    for (const PocketTtsLanguage language : allCases)
        if (rawValue(language) == text) return language;
    return std::nullopt;
}

int transformerLayers(PocketTtsLanguage language) {
    // The layer count rests on the name's suffix alone: "german_24l" gives 24 and "german" gives
    // 6.
    return rawValue(language).ends_with("_24l") ? 24 : 6;
}

std::string repoSubdirectory(PocketTtsLanguage language) {
    return "v2.1/" + std::string(rawValue(language));
}

}  // namespace vocalith::PocketTtsLanguages
