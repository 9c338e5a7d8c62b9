/*
 * Finds phoneme, sub and say-as tags in UTF-8 text with case-insensitive ICU regular expressions.
 * The patterns run over the bytes through a UText, so every span is a byte offset into the
 * caller's text. Each tag kind gets its own pass through collect, which hands the attribute text
 * and the content to a reader for that kind. A reader that finds no required attribute drops the
 * match. The passes' tags are then stable-sorted by descending start, so the last tag in the text
 * comes first.
 */
#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unicode/regex.h>
#include <unicode/utext.h>

namespace vocalith::SSMLTagParser {

namespace {

std::unique_ptr<icu::RegexPattern> compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> made(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, where, status));
    // A pattern that does not compile throws here, during the construction of the shared Patterns.
    if (U_FAILURE(status)) throw std::logic_error(std::string("bad SSML pattern ") + pattern);
    return made;
}

// Matches of one pattern over UTF-8 text, with spans in bytes of that text.
class Matches {
public:
    Matches(const icu::RegexPattern& pattern, std::string_view text) : text_(text) {
        UErrorCode status = U_ZERO_ERROR;
        // The UText refers to the caller's bytes and does not copy them, so `text` must outlive
        // this object.
        utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        matcher_.reset(pattern.matcher(status));
        if (U_SUCCESS(status)) matcher_->reset(utext_);
        // A constructor that throws runs no destructor, so the UText is closed here by hand.
        if (U_FAILURE(status)) {
            utext_close(utext_);
            throw std::runtime_error("Unicode regular expressions unavailable");
        }
    }
    ~Matches() { utext_close(utext_); }
    Matches(const Matches&) = delete;
    Matches& operator=(const Matches&) = delete;

    bool next() { return matcher_->find(); }
    SSMLParsedTag::Range range() const { return {position(0, true), position(0, false)}; }
    std::string group(int index) const {
        const size_t begin = position(index, true);
        return std::string(text_.substr(begin, position(index, false) - begin));
    }

private:
    size_t position(int group, bool start) const {
        UErrorCode status = U_ZERO_ERROR;
        const int64_t at = start ? matcher_->start64(group, status) : matcher_->end64(group, status);
        // A failed lookup, or a group that took no part in the match (start -1), gives 0.
        return U_SUCCESS(status) && at >= 0 ? static_cast<size_t>(at) : 0;
    }

    std::string_view text_;
    UText* utext_ = nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

// The tag and attribute patterns, compiled once and shared read-only by every thread.
struct Patterns {
    // Content excludes "<", so with nested tags only the innermost closes its match. Attribute
    // text stops at the first ">".
    std::unique_ptr<icu::RegexPattern> phoneme = compiled(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)");
    std::unique_ptr<icu::RegexPattern> sub = compiled(R"(<sub\s+([^>]+)>([^<]*)</sub>)");
    std::unique_ptr<icu::RegexPattern> sayAs = compiled(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)");
    // The \b keeps names that end in these letters, such as "graph=", from matching. The value may
    // sit in either quote kind, and it ends at the first quote of either kind.
    std::unique_ptr<icu::RegexPattern> ph = compiled(R"(\bph\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> alphabet = compiled(R"(\balphabet\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> alias = compiled(R"(\balias\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> interpretAs = compiled(R"(\binterpret-as\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> format = compiled(R"(\bformat\s*=\s*["']([^"']*)["'])");
};

const Patterns& patterns() {
    // A function-local static is initialized once, even when the first calls come from several
    // threads.
    static const Patterns instance;
    return instance;
}

// Group 1 of the attribute pattern's first match in the attribute text.
std::optional<std::string> attribute(const icu::RegexPattern& attributePattern, const std::string& attributes) {
    Matches match(attributePattern, attributes);
    // Only the first match counts, so with a duplicated attribute the first one wins.
    if (!match.next()) return std::nullopt;
    return match.group(1);
}

using TagReader = std::function<std::optional<SSMLParsedTag::TagType>(const std::string& attributes, std::string content)>;

void collect(std::string_view text, const icu::RegexPattern& tagPattern, const TagReader& read, std::vector<SSMLParsedTag>& tags) {
    Matches match(tagPattern, text);
    while (match.next()) {
        // A rejected match is still used up, so the search goes on after its end.
        if (auto type = read(match.group(1), match.group(2))) tags.push_back({std::move(*type), match.range()});
    }
}

}  // namespace

std::vector<SSMLParsedTag> parse(std::string_view text) {
    const Patterns& p = patterns();
    std::vector<SSMLParsedTag> tags;
    collect(text, *p.phoneme, [&p](const std::string& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto ph = attribute(*p.ph, attributes);
        if (!ph) return std::nullopt;
        // A phoneme tag with no alphabet attribute gets "ipa".
        return SSMLParsedTag::Phoneme{attribute(*p.alphabet, attributes).value_or("ipa"), std::move(*ph), std::move(content)};
    }, tags);
    collect(text, *p.sub, [&p](const std::string& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto alias = attribute(*p.alias, attributes);
        if (!alias) return std::nullopt;
        return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
    }, tags);
    collect(text, *p.sayAs, [&p](const std::string& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto interpretAs = attribute(*p.interpretAs, attributes);
        if (!interpretAs) return std::nullopt;
        // Format stays empty when the attribute is absent; date then uses "mdy".
        return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(*p.format, attributes), std::move(content)};
    }, tags);
    // Descending start order lets the processor walk the tags in reverse and rebuild the text from
    // front to back.
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.range.begin > b.range.begin; });
    return tags;
}

}  // namespace vocalith::SSMLTagParser
