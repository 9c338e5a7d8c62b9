/*
 * Reads custom vocabularies from JSON or from a line-based text format, sanitises each term, and
 * can attach CTC token ids. JSON terms go through from_json, whose helpers reject wrong types and
 * out-of-range numbers with invalid_argument. They then pass through sanitizeVocabularyTerm, which
 * may strip white space and gathers warnings that load logs. The text format is decoded as strict
 * UTF-8 and split into lines, and each line is parsed into a term and aliases with a fixed weight.
 * loadWithCtcTokens prepares the CTC model first, then reads the text format and encodes each term
 * with the tokenizer.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// Every term read from the text format gets this weight, because that format has no way to state
// one.
constexpr float textFormWeight = 10.0f;

// Every type error uses one message format that names the key and the expected type.
[[noreturn]] void wrongType(const std::string& key, const char* expected) {
    throw std::invalid_argument("JSON decoding failed: \"" + key + "\" is not " + expected);
}

// An optional key: absent or null gives none.
const Json* optionalValue(const Json& object, const std::string& key) {
    const auto found = object.find(key);
    // A present but null value is treated exactly like a missing key.
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A JSON integer that fits an int, else an error naming the key.
int intValue(const Json& value, const std::string& key, const char* expected) {
    if (!value.is_number_integer()) wrongType(key, expected);
    // Unsigned values are checked only against INT_MAX and signed ones against both bounds. A
    // value like 3000000000 is reported as out of range instead of wrapping in the cast below.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t{INT_MAX}
                                   : value.get<int64_t>() < INT_MIN || value.get<int64_t>() > INT_MAX)
        throw std::invalid_argument("JSON decoding failed: \"" + key + "\" is out of range: " + value.dump());
    // This read cannot overflow, because the value has already passed the range check above.
    return static_cast<int>(value.get<int64_t>());
}

// An absent or null key gives none, while an empty array gives an empty list, which is not the
// same thing. Any element that is not an in-range integer fails the whole list under the key's
// name.
std::optional<std::vector<int>> integerList(const Json& object, const std::string& key) {
    const Json* value = optionalValue(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) wrongType(key, "an array of integers");
    std::vector<int> ids;
    for (const Json& item : *value) ids.push_back(intValue(item, key, "an array of integers"));
    return ids;
}

// A number that is a finite float: a weight or threshold of 1e39 would load as infinity.
std::optional<float> optionalFloat(const Json& object, const std::string& key) {
    const Json* value = optionalValue(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) wrongType(key, "a number");
    const double number = value->get<double>();
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!(std::abs(number) <= std::numeric_limits<float>::max()))
        throw std::invalid_argument("JSON decoding failed: \"" + key + "\" is out of range: " + value->dump());
    return static_cast<float>(number);
}

// Covers general categories Cc and Cf, so format characters such as zero-width joiners count as
// control characters too.
bool isControl(UChar32 c) {
    const int8_t type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Decomposes the text to NFD and drops non-spacing marks; the text has diacritics when anything
// was dropped. For "café", NFD gives "cafe" plus U+0301, the mark is removed, and the two strings
// differ. An ICU failure counts as no diacritics.
bool hasDiacritics(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString folded;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) folded.append(c);
        // The index advances by the code point's UTF-16 length, so a surrogate pair is stepped
        // over as one character.
        i += U16_LENGTH(c);
    }
    return folded != decomposed;
}

bool isPlainTermCharacter(char32_t c) {
    const auto category = U_GET_GC_MASK(static_cast<UChar32>(c));
    // Only letters, marks, horizontal spaces, hyphen and apostrophe count as plain. Digits are
    // outside these categories, so a digit raises the "unusual" warning as well as "numbers".
    return (category & (U_GC_L_MASK | U_GC_M_MASK)) != 0 || StringUtils::isHorizontalSpace(c) || c == U'-' || c == U'\'';
}

// Sanitised aliases that are not empty, or none.
std::optional<std::vector<std::string>> keptAliases(const std::vector<std::string>& aliases) {
    // Each alias is sanitised the same way as a term, and aliases that end up empty are dropped.
    // If none remain, the result is none rather than an empty list.
    std::vector<std::string> kept;
    for (const std::string& alias : aliases) {
        std::string sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // The separator is skipped while the output is still empty, so it only ever appears between
    // non-empty text.
    for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
    return out;
}

bool isLineBreak(char32_t c) {
    // The Unicode line terminators: LF, VT, FF, CR, NEL, LS and PS.
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

// Lines split at every line-break character, a CR LF pair counting as one.
std::vector<std::u32string> lines(const std::u32string& text) {
    std::vector<std::u32string> out;
    std::u32string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isLineBreak(text[i])) {
            current.push_back(text[i]);
            continue;
        }
        // A CR directly followed by LF consumes both characters, so CR LF line endings do not
        // produce an extra empty line.
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        out.push_back(std::move(current));
        current.clear();
    }
    // The text after the last break is always kept. An empty file therefore gives one empty line,
    // and a trailing newline gives a final empty line; termOfLine skips both.
    out.push_back(std::move(current));
    return out;
}

std::u32string decodedUtf8(const std::string& bytes, const fs::path& file) {
    std::u32string out;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    // U8_NEXT works with int32_t indices, so a file larger than INT32_MAX bytes is refused rather
    // than read in part.
    if (static_cast<std::size_t>(length) != bytes.size()) throw std::invalid_argument(file.string() + " is too large");
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence. A single bad byte fails the
        // whole file instead of being replaced.
        if (c < 0) throw std::invalid_argument(file.string() + " is not valid UTF-8 text");
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool isBlankOrBreak(char32_t c) { return StringUtils::isWhiteSpace(c); }

// "term" or "term: alias, alias"; none for a line that yields no term.
std::optional<CustomVocabularyTerm> termOfLine(const std::u32string& rawLine) {
    const std::string line = VocabularyText::trimmed(VocabularyText::utf8(rawLine), isBlankOrBreak);
    // The line is trimmed first, so an indented "#" still marks a comment; only the first byte is
    // tested.
    if (line.empty() || line.front() == '#') return std::nullopt;
    // Only the first colon splits the line, so later colons end up inside an alias. For example,
    // "C++: cpp, c plus plus" gives the term "C++" with two aliases.
    const std::size_t colon = line.find(':');
    std::vector<std::string> aliases;
    if (colon != std::string::npos) {
        const std::string list = line.substr(colon + 1);
        for (std::size_t start = 0; start <= list.size();) {
            // Looping while start <= size lets the loop see the piece after a trailing comma, and
            // min turns a missing comma into the end of the list. For " a,, b" the pieces are "a",
            // "" and "b", and the empty one is dropped.
            const std::size_t comma = std::min(list.find(',', start), list.size());
            std::string piece = VocabularyText::trimmed(list.substr(start, comma - start), StringUtils::isWhiteSpace);
            if (!piece.empty()) aliases.push_back(std::move(piece));
            start = comma + 1;
        }
    }
    // With no colon, the whole trimmed line is the term; otherwise the term is the part before the
    // colon, trimmed again.
    const std::string term = colon == std::string::npos ? line : VocabularyText::trimmed(line.substr(0, colon), StringUtils::isWhiteSpace);
    std::string sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(term).first;
    // A line like ": alias" leaves an empty term and is skipped together with its aliases.
    if (sanitized.empty()) return std::nullopt;
    return CustomVocabularyTerm(std::move(sanitized), textFormWeight, keptAliases(aliases));
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds, std::optional<std::vector<int>> ctcTokenIds)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      textLowercased(VocabularyText::lowercased(this->text)) {}

// Optional fields that are none are left out of the output, and textLowercased is never written.
void to_json(Json& json, const CustomVocabularyTerm& term) {
    json = Json::object();
    json["text"] = term.text;
    if (term.weight) json["weight"] = jsonFloat(*term.weight);
    if (term.aliases) json["aliases"] = *term.aliases;
    if (term.tokenIds) json["tokenIds"] = *term.tokenIds;
    if (term.ctcTokenIds) json["ctcTokenIds"] = *term.ctcTokenIds;
}

// Keys other than the five named ones are ignored. textLowercased is rebuilt by the constructor
// rather than read from the file.
void from_json(const Json& json, CustomVocabularyTerm& term) {
    if (!json.is_object()) wrongType("term", "an object");
    const auto text = json.find("text");
    // Unlike the optional keys, a null "text" is not treated as absent; it fails the string check
    // below.
    if (text == json.end()) throw std::invalid_argument("JSON decoding failed: a term has no \"text\"");
    if (!text->is_string()) wrongType("text", "a string");
    std::optional<std::vector<std::string>> aliases;
    if (const Json* value = optionalValue(json, "aliases")) {
        if (!value->is_array()) wrongType("aliases", "an array of strings");
        aliases.emplace();
        for (const Json& item : *value) {
            if (!item.is_string()) wrongType("aliases", "an array of strings");
            aliases->push_back(item.get<std::string>());
        }
    }
    // Each helper throws on a bad value, so a term is either read in full or the decode fails.
    // When several keys are bad, which error is thrown is unspecified, because C++ leaves argument
    // evaluation order unspecified.
    term = CustomVocabularyTerm(text->get<std::string>(), optionalFloat(json, "weight"), std::move(aliases),
                                integerList(json, "tokenIds"), integerList(json, "ctcTokenIds"));
}

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& text) {
    std::vector<std::string> warnings;
    const std::u32string scalars = VocabularyText::scalars(text);
    std::string sanitized = text;
    bool control = false;
    for (char32_t c : scalars) control = control || isControl(static_cast<UChar32>(c));
    // Only white space other than a plain space is removed, such as tabs and line breaks. The
    // control or format characters that raised the warning stay in the text.
    if (control) {
        warnings.emplace_back("contains control characters");
        std::u32string kept;
        for (char32_t c : scalars)
            if (c == U' ' || !StringUtils::isWhiteSpace(c)) kept.push_back(c);
        sanitized = VocabularyText::utf8(kept);
    }
    // Diacritics and the later checks look at the sanitised text, so the warnings describe the
    // text that is returned. They always appear in the order control, diacritics, numbers,
    // unusual.
    if (hasDiacritics(sanitized)) warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    const std::u32string checked = VocabularyText::scalars(sanitized);
    bool digit = false;
    bool unusual = false;
    for (char32_t c : checked) {
        // Only decimal digits (category Nd) count as numbers.
        digit = digit || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
        unusual = unusual || !isPlainTermCharacter(c);
    }
    if (digit) warnings.emplace_back("contains numbers");
    if (unusual) warnings.emplace_back("contains unusual characters");
    return {std::move(sanitized), std::move(warnings)};
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
    const AppLogger logger("CustomVocabulary");
    // Errors from reading the file and from parsing the JSON reach the caller unchanged.
    const Json document = Json::parse(FileContents::read(file));
    if (!document.is_object()) wrongType("vocabulary", "an object");
    const auto terms = document.find("terms");
    if (terms == document.end()) throw std::invalid_argument("JSON decoding failed: the vocabulary has no \"terms\"");
    if (!terms->is_array()) wrongType("terms", "an array of terms");

    CustomVocabularyContext vocabulary;
    for (const Json& item : *terms) {
        // from_json throws on the first malformed term, so one bad term rejects the whole file
        // instead of being skipped.
        const auto read = item.get<CustomVocabularyTerm>();
        auto [sanitized, warnings] = sanitizeVocabularyTerm(read.text);
        // Warnings are logged before the emptiness check, so a term that is then dropped can log
        // two lines.
        if (!warnings.empty()) logger.warning("Term '" + read.text + "': " + joined(warnings, ", "));
        if (sanitized.empty()) {
            logger.warning("Term '" + read.text + "' is empty after sanitization, skipping");
            continue;
        }
        // Only the text is replaced by its sanitised form; weight and token ids are kept as read.
        // Aliases are sanitised separately, and a list whose aliases all sanitise to empty becomes
        // none.
        vocabulary.terms.emplace_back(std::move(sanitized), read.weight, read.aliases ? keptAliases(*read.aliases) : std::nullopt,
                                      read.tokenIds, read.ctcTokenIds);
    }
    // Tuning values are read after the terms, and absent or null keys keep the struct's defaults.
    // minTermLength must be a JSON integer in int range.
    if (const auto value = optionalFloat(document, "alpha")) vocabulary.alpha = *value;
    if (const auto value = optionalFloat(document, "minCtcScore")) vocabulary.minCtcScore = *value;
    if (const auto value = optionalFloat(document, "minSimilarity")) vocabulary.minSimilarity = *value;
    if (const auto value = optionalFloat(document, "minCombinedConfidence")) vocabulary.minCombinedConfidence = *value;
    if (const Json* value = optionalValue(document, "minTermLength")) vocabulary.minTermLength = intValue(*value, "minTermLength", "an integer");
    return vocabulary;
}

// Lines that yield no term are skipped silently, and the sanitising warnings are discarded here,
// unlike in load.
CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
    CustomVocabularyContext vocabulary;
    for (const std::u32string& line : lines(decodedUtf8(FileContents::read(file), file))) {
        if (auto term = termOfLine(line)) vocabulary.terms.push_back(std::move(*term));
    }
    return vocabulary;
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                        CtcModelVariant variant) {
    // The model is fetched and loaded before the vocabulary file is read, so a bad vocabulary path
    // fails only after that work.
    const fs::path folder = CtcModels::download(std::nullopt, variant, false);
    CtcModels models = CtcModels::load(folder, variant);
    const CustomVocabularyContext read = loadFromSimpleFormat(fs::path(path));
    // The tokenizer is loaded from the variant's default cache directory rather than from the
    // folder returned above.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    CustomVocabularyContext vocabulary;
    for (const CustomVocabularyTerm& term : read.terms) {
        std::vector<int> ids = tokenizer->encode(term.text);
        // A term that encodes to no tokens cannot be spotted, so it is dropped. tokenIds is left
        // as none, so only the CTC ids are set.
        if (ids.empty()) continue;
        vocabulary.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
    }
    return {std::move(vocabulary), std::move(models)};
}

}  // namespace vocalith
