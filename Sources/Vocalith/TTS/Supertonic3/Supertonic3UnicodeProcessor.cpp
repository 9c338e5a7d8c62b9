/*
 * Turns text into fixed-width model ids and masks. `normalized` runs a fixed pipeline: NFKD,
 * dropping code points in the listed ranges, literal replacements in table order, collapsing
 * doubled marks, squeezing white space, trimming, and adding a closing point. `taggedText` wraps
 * that result in the language tags and is the one form both `fits` and `encode` measure, so a
 * chunk that passes `fits` is encoded without truncation. `load` fills the indexer that `encode`
 * consults, one entry per code point value.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include "Base/Json.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Patterns.hpp"

#include <algorithm>
#include <unicode/normalizer2.h>
#include <stdexcept>
#include <utility>

namespace vocalith {

namespace {

using Pairs = std::vector<std::pair<icu::UnicodeString, icu::UnicodeString>>;

icu::UnicodeString unicode(std::string_view utf8) { return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))); }

// Converts the UTF-8 literal pairs to UnicodeStrings once, so the tables are not re-decoded on
// every call.
Pairs pairs(std::initializer_list<std::pair<const char*, const char*>> table) {
    Pairs out;
    for (const auto& [from, to] : table) out.emplace_back(unicode(from), unicode(to));
    return out;
}

// Applied in this order, each as a replace-all of literal text.
const Pairs& replacementTables() {
    // Built on first use. Later entries see the output of earlier ones, e.g. "a [b]" becomes "a  b
    // " before the spacing entries and the white-space squeeze run.
    static const Pairs table = pairs({
        // symbols
        {"\u2013", "-"}, {"\u2011", "-"}, {"\u2014", "-"}, {"_", " "}, {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"},
        {"\u2019", "'"}, {"\u00B4", "'"}, {"`", "'"}, {"[", " "}, {"]", " "}, {"|", " "}, {"/", " "}, {"#", " "},
        {"\u2192", " "}, {"\u2190", " "},
        // decorative symbols, removed
        {"\u2665", ""}, {"\u2606", ""}, {"\u2661", ""}, {"\u00A9", ""}, {"\\", ""},
        // expressions
        {"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "},
        // no space before these marks
        {" ,", ","}, {" .", "."}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}, {" '", "'"},
    });
    return table;
}

// Doubled marks, each collapsed until none is left.
const Pairs& doubledMarks() {
    static const Pairs table = pairs({{"\"\"", "\""}, {"''", "'"}, {"``", "`"}});
    return table;
}

// Inclusive ranges; a code point inside any of them is dropped.
bool isRemovedSymbol(UChar32 c) {
    static constexpr std::pair<UChar32, UChar32> ranges[] = {
        {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F700, 0x1F7FF}, {0x1F800, 0x1F9FF},
        {0x1FA00, 0x1FAFF}, {0x2600, 0x26FF},   {0x2700, 0x27BF},   {0x1F1E6, 0x1F1FF}};
    return std::any_of(std::begin(ranges), std::end(ranges), [c](const auto& range) { return c >= range.first && c <= range.second; });
}

icu::UnicodeString withoutRemovedSymbols(const icu::UnicodeString& text) {
    icu::UnicodeString kept;
    // Steps by code point: U16_LENGTH advances one or two UTF-16 units, so a surrogate pair is
    // tested and kept as one code point.
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        if (!isRemovedSymbol(c)) kept.append(c);
        i += U16_LENGTH(c);
    }
    return kept;
}

// Compatibility decomposition: ligatures, full-width forms and Hangul syllables come apart.
icu::UnicodeString decomposed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    // Normalises only when the instance lookup succeeded; a failure at either step ends in the
    // same exception.
    icu::UnicodeString result = U_SUCCESS(status) ? nfkd->normalize(unicode(text), status) : icu::UnicodeString();
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return result;
}

std::string normalized(std::string_view text) {
    icu::UnicodeString s = withoutRemovedSymbols(decomposed(text));
    // findAndReplace replaces every non-overlapping occurrence in one pass, leaving the result for
    // the next pair.
    for (const auto& [from, to] : replacementTables()) s.findAndReplace(from, to);
    for (const auto& [from, to] : doubledMarks()) {
        while (s.indexOf(from) >= 0) s.findAndReplace(from, to);
    }
    static const std::unique_ptr<icu::RegexPattern> whiteSpace = Supertonic3Patterns::compiled(R"(\s+)");
    // Runs of any white space, newlines included, become one space; the edges are trimmed after
    // conversion back to UTF-8.
    s = Supertonic3Patterns::replacingAll(*whiteSpace, s, " ");
    std::string out;
    s.toUTF8String(out);
    out = std::string(StringUtils::trimming(out, StringUtils::isWhiteSpace));
    static const std::unique_ptr<icu::RegexPattern> closingMark =
        Supertonic3Patterns::compiled("[.!?;:,'\"\u201C\u201D\u2018\u2019)\\]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB]$");
    // Only the last character is tested. "Hello" gains a point, "Hi!" and "(ok)" do not, and an
    // empty result stays empty.
    if (!out.empty() && !Supertonic3Patterns::finds(*closingMark, unicode(out))) out += '.';
    return out;
}

}  // namespace

Supertonic3UnicodeProcessor Supertonic3UnicodeProcessor::load(const std::filesystem::path& file) {
    try {
        // Any failure here (unreadable file, bad JSON, wrong element type) is caught below and
        // rethrown as unicodeIndexerLoadFailed carrying the original message.
        const Json list = Json::parse(FileContents::read(file));
        if (!list.is_array()) throw std::invalid_argument("expected a JSON array of integers, not " + std::string(list.type_name()));
        std::vector<int64_t> indexer;
        indexer.reserve(list.size());
        for (const Json& id : list) {
            if (!id.is_number_integer()) throw std::invalid_argument("expected a JSON array of integers, found " + id.dump());
            indexer.push_back(id.get<int64_t>());
        }
        return Supertonic3UnicodeProcessor(std::move(indexer));
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
}

std::string Supertonic3UnicodeProcessor::taggedText(std::string_view text, std::string_view language) {
    const std::string tag(language);
    // E.g. "hi" in "en" gives "<en>hi.</en>", since normalisation adds the closing point before
    // tagging.
    return "<" + tag + ">" + normalized(text) + "</" + tag + ">";
}

bool Supertonic3UnicodeProcessor::fits(std::string_view text, std::string_view language) {
    // Counts code points of the tagged form, the same sequence `encode` truncates to the width.
    return VocabularyText::scalars(taggedText(text, language)).size() <= static_cast<size_t>(Supertonic3Constants::textTFixed);
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                          const std::vector<std::string>& languages) const {
    // Both checks run before any row is built, so bad input yields an exception and no partial
    // result.
    if (texts.size() != languages.size()) {
        throw std::invalid_argument("Supertonic3 encode needs one language per text, not " + std::to_string(languages.size()) + " for " +
                                    std::to_string(texts.size()));
    }
    for (const std::string& language : languages) {
        if (!Supertonic3Constants::isAvailable(language)) throw Supertonic3Error::unsupportedLanguage(language);
    }
    constexpr size_t width = Supertonic3Constants::textTFixed;
    Encoded encoded;
    std::vector<int64_t> lengths;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::u32string points = VocabularyText::scalars(taggedText(texts[i], languages[i]));
        // Positions past the kept code points stay 0.
        std::vector<int64_t> row(width, 0);
        const size_t kept = std::min(points.size(), width);
        for (size_t k = 0; k < kept; ++k) {
            const auto v = static_cast<size_t>(points[k]);
            // A code point with no entry in the indexer maps to -1.
            row[k] = v < indexer_.size() ? indexer_[v] : -1;
        }
        encoded.ids.push_back(std::move(row));
        // Records the kept count, not the full length, so the mask never marks more than the
        // width.
        lengths.push_back(static_cast<int64_t>(kept));
    }
    encoded.mask = mask(lengths, static_cast<int64_t>(width));
    return encoded;
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<int64_t>& lengths, int64_t maxLen) {
    std::vector<std::vector<std::vector<float>>> masks;
    masks.reserve(lengths.size());
    for (const int64_t length : lengths) {
        std::vector<float> row(static_cast<size_t>(std::max<int64_t>(maxLen, 0)), 0.0f);
        // E.g. length 5 with maxLen 128 gives five ones, then 123 zeros.
        std::fill_n(row.begin(), std::clamp<int64_t>(length, 0, maxLen), 1.0f);
        // Each row is wrapped once more to give the [1][width] shape per text.
        masks.push_back({std::move(row)});
    }
    return masks;
}

}  // namespace vocalith
