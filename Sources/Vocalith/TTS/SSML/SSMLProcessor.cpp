#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vocalith::SSMLProcessor {

namespace {

// Apostrophes that belong to a word (U+2019 does not).
constexpr char32_t phoneticApostropheCharacters[] = {U'\u0027', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};

bool isWordCharacter(const std::string& character) {
    const std::u32string scalars = VocabularyText::scalars(character);
    if (scalars.empty()) return false;
    const auto first = static_cast<UChar32>(scalars.front());
    if (u_hasBinaryProperty(first, UCHAR_ALPHABETIC) || u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
    if (scalars.size() == 1 && std::ranges::find(phoneticApostropheCharacters, scalars.front()) != std::end(phoneticApostropheCharacters)) return true;
    return std::ranges::any_of(scalars, [](char32_t c) {
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
    });
}

std::vector<std::string> phonemeTokens(const std::string& ph) {
    const std::string trimmed = StringUtils::trimmingSpacesAndTabs(ph);
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    std::vector<std::string> tokens;
    for (const std::string_view piece : StringUtils::nonEmptyPieces(trimmed, ' ')) tokens.emplace_back(piece);
    return tokens;
}

std::vector<std::string> scalarTokens(const std::string& ph) {
    std::vector<std::string> tokens;
    const auto* bytes = reinterpret_cast<const uint8_t*>(ph.data());
    const auto length = static_cast<int32_t>(ph.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        U8_FWD_1(bytes, i, length);
        tokens.push_back(ph.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return tokens;
}

// A phoneme override whose word is found once every tag is rewritten: `start` is where its
// content begins in the working text, moved along as earlier tags change length.
struct PendingOverride {
    size_t start;
    TtsPhoneticOverride value;
};

std::string replacement(const SSMLParsedTag::TagType& type) {
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&type)) return sub->alias;
    if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&type)) return SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
    return std::get<SSMLParsedTag::Phoneme>(type).content;
}

}  // namespace

int wordsBefore(std::string_view text, size_t position) {
    int count = 0;
    bool inWord = false;
    for (const std::string& character : StringUtils::characters(text.substr(0, std::min(position, text.size())))) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    return count;
}

SSMLProcessingResult process(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    std::string working(text);
    std::vector<PendingOverride> pending;
    // Last tag first, so that every replacement leaves the spans of the tags still to come alone.
    for (const SSMLParsedTag& tag : SSMLTagParser::parse(text)) {
        const std::string with = replacement(tag.type);
        const size_t length = tag.range.end - tag.range.begin;
        working.replace(tag.range.begin, length, with);
        for (PendingOverride& later : pending) later.start = later.start + with.size() - length;
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            pending.push_back({tag.range.begin,
                               {0, phonemeTokens(phoneme->ph), scalarTokens(phoneme->ph), phoneme->ph,
                                StringUtils::trimmingSpacesAndTabs(phoneme->content)}});
        }
    }
    // Word positions are counted on the rewritten text, so earlier tags' markup does not count.
    std::vector<TtsPhoneticOverride> overrides;
    overrides.reserve(pending.size());
    for (PendingOverride& entry : pending) {
        entry.value.wordIndex = wordsBefore(working, entry.start);
        overrides.push_back(std::move(entry.value));
    }
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return {std::move(working), std::move(overrides)};
}

}  // namespace vocalith::SSMLProcessor
