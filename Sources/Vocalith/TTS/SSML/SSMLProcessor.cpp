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

bool isWordCharacter(std::string_view character) {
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

std::string replacement(const SSMLParsedTag::TagType& type) {
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&type)) return sub->alias;
    if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&type)) return SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
    return std::get<SSMLParsedTag::Phoneme>(type).content;
}

// The finished words before each of the rising byte positions, counted in one walk over the
// text. A character that a position cuts counts as its part before the position.
std::vector<int> wordsBeforeEach(std::string_view text, const std::vector<size_t>& positions) {
    std::vector<int> counts;
    counts.reserve(positions.size());
    int count = 0;
    bool inWord = false;
    size_t offset = 0;
    StringUtils::forEachCharacter(text, [&](std::string_view character) {
        const size_t end = offset + character.size();
        while (counts.size() < positions.size() && positions[counts.size()] < end) {
            const size_t cut = positions[counts.size()] - offset;
            const bool endsWord = cut > 0 && inWord && !isWordCharacter(character.substr(0, cut));
            counts.push_back(count + (endsWord ? 1 : 0));
        }
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
        offset = end;
    });
    counts.resize(positions.size(), count);
    return counts;
}

}  // namespace

int wordsBefore(std::string_view text, size_t position) {
    const size_t end = std::min(position, text.size());
    return wordsBeforeEach(text.substr(0, end), {end}).front();
}

SSMLProcessingResult process(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    // The text is rebuilt front to back (the parser gives the last tag first), so no replacement
    // moves what follows it and each override's start is known when its tag is reached.
    std::string working;
    working.reserve(text.size());
    std::vector<size_t> starts;
    std::vector<TtsPhoneticOverride> overrides;
    size_t copied = 0;
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        working.append(text.substr(copied, tag->range.begin - copied));
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag->type)) {
            starts.push_back(working.size());
            overrides.push_back({0, phonemeTokens(phoneme->ph), scalarTokens(phoneme->ph), phoneme->ph,
                                 StringUtils::trimmingSpacesAndTabs(phoneme->content)});
        }
        working.append(replacement(tag->type));
        copied = tag->range.end;
    }
    working.append(text.substr(copied));
    // Word positions are counted on the rewritten text, so earlier tags' markup does not count.
    const std::vector<int> counts = wordsBeforeEach(working, starts);
    for (size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = counts[i];
    // Overrides at one word index keep the later tag first.
    std::ranges::reverse(overrides);
    std::ranges::stable_sort(overrides, {}, &TtsPhoneticOverride::wordIndex);
    return {std::move(working), std::move(overrides)};
}

}  // namespace vocalith::SSMLProcessor
