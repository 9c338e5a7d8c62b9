#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vocalith {

// Writing systems a transcription can be held to.
enum class Script { latin, cyrillic, greek };

// Languages a transcription can be restricted to; the raw value is the ISO 639-1 code.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
    finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek
};

// Every language, in declaration order.
inline constexpr std::array<Language, 28> allLanguages = {
    Language::english,    Language::spanish,   Language::french,     Language::german,
    Language::italian,    Language::portuguese, Language::romanian,  Language::dutch,
    Language::danish,     Language::swedish,   Language::finnish,    Language::hungarian,
    Language::estonian,   Language::latvian,   Language::lithuanian, Language::maltese,
    Language::polish,     Language::czech,     Language::slovak,     Language::slovenian,
    Language::croatian,   Language::bosnian,   Language::russian,    Language::ukrainian,
    Language::belarusian, Language::bulgarian, Language::serbian,    Language::greek,
};

// The two-letter code, e.g. "en".
std::string_view rawValue(Language language);

// Exact, case-sensitive match against the two-letter codes; anything else gives none.
std::optional<Language> languageFromRawValue(std::string_view code);

Script script(Language language);

}  // namespace vocalith
