#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// The ten PocketTTS language packs; the "_24l" packs have 24 transformer layers, the others 6.
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

namespace PocketTtsLanguages {

inline constexpr std::array<PocketTtsLanguage, 10> allCases{
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,  PocketTtsLanguage::german24L,
    PocketTtsLanguage::italian,    PocketTtsLanguage::italian24L,    PocketTtsLanguage::portuguese,
    PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,    PocketTtsLanguage::spanish24L,
};

std::string_view rawValue(PocketTtsLanguage language);
// Exact, case-sensitive match of a raw value.
std::optional<PocketTtsLanguage> fromRawValue(std::string_view text);
int transformerLayers(PocketTtsLanguage language);
// "v2.1/" + the raw value: the pack's folder in the repository and in the cache.
std::string repoSubdirectory(PocketTtsLanguage language);

}  // namespace PocketTtsLanguages

}  // namespace vocalith
