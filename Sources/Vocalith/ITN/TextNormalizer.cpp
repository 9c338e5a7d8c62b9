/*
 * Binds to an optional inverse text normalisation library found by symbol name in the running
 * process, and wraps its C functions. The constructor looks the functions up once. The normalising
 * calls pass through `take`, which copies and releases each returned string. Sentence
 * normalisation first runs `filterAmbiguousWords`, then picks the most specific native function
 * that was found. When the three core symbols are missing, every normalising call returns its
 * input.
 */
#include "Vocalith/ITN/TextNormalizer.hpp"

#include "Vocalith/ITN/LexicalClass.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cctype>
#include <dlfcn.h>
#include <set>
#include <vector>

namespace vocalith {

namespace {

// `dlsym` returns null for a missing name, so each pointer must be checked before it is called.
template <typename Function>
Function symbol(void* handle, const char* name) {
    return reinterpret_cast<Function>(::dlsym(handle, name));
}

std::string lowercased(std::string_view word) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer() : logger_("TextNormalizer") {
    // The handle of the program itself searches it and every library loaded with global scope;
    // it is never closed, so the functions stay valid for the process's life.
    void* handle = ::dlopen(nullptr, RTLD_NOW);
    // Without a process handle, every pointer stays null and the native library counts as
    // unavailable.
    if (handle == nullptr) return;
    nemoNormalize_ = symbol<NormalizeFunction>(handle, "nemo_normalize");
    nemoFreeString_ = symbol<FreeStringFunction>(handle, "nemo_free_string");
    nemoVersion_ = symbol<VersionFunction>(handle, "nemo_version");
    // The three core functions are all-or-nothing: a partial set is cleared, so no caller can free
    // with a missing function or call a lone `normalize`.
    if (nemoNormalize_ == nullptr || nemoFreeString_ == nullptr || nemoVersion_ == nullptr) {
        nemoNormalize_ = nullptr;
        nemoFreeString_ = nullptr;
        nemoVersion_ = nullptr;
        return;
    }
    // These are optional. Each may stay null on its own, and every caller checks its own pointer
    // before use.
    nemoNormalizeSentence_ = symbol<NormalizeFunction>(handle, "nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ = symbol<NormalizeWithSpanFunction>(handle, "nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = symbol<AddRuleFunction>(handle, "nemo_add_rule");
    nemoRemoveRule_ = symbol<RemoveRuleFunction>(handle, "nemo_remove_rule");
    nemoClearRules_ = symbol<ClearRulesFunction>(handle, "nemo_clear_rules");
    nemoRuleCount_ = symbol<RuleCountFunction>(handle, "nemo_rule_count");
    isNativeAvailable_ = true;
}

std::optional<std::string> TextNormalizer::take(char* result) const {
    if (result == nullptr) return std::nullopt;
    // The text is copied before the library's string is freed, and the free goes back through the
    // library's own function.
    std::string text = StringUtils::replacingMalformedUtf8(result);
    nemoFreeString_(result);
    return text;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable_) return text;
    return take(nemoNormalize_(text.c_str())).value_or(text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    return normalizeSentence(text, std::nullopt);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
    return normalizeSentence(text, std::optional<uint32_t>(maxSpanTokens));
}

std::string TextNormalizer::normalizeSentence(const std::string& text,
                                              const std::optional<uint32_t>& maxSpanTokens) const {
    if (!isNativeAvailable_) return text;
    const std::string prepared = filterAmbiguousWords(text);
    char* result = nullptr;
    // The span-limited function is used only when a span is given and the symbol exists. Otherwise
    // the sentence function is used, and failing that the word-level `normalize`.
    if (maxSpanTokens && nemoNormalizeSentenceMaxSpan_ != nullptr) {
        result = nemoNormalizeSentenceMaxSpan_(prepared.c_str(), *maxSpanTokens);
    } else if (nemoNormalizeSentence_ != nullptr) {
        result = nemoNormalizeSentence_(prepared.c_str());
    } else {
        result = nemoNormalize_(prepared.c_str());
    }
    // A null result yields the prepared text, which may already have had its spaces collapsed, not
    // the caller's original.
    return take(result).value_or(prepared);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    const std::string text = normalizeSentence(result.text);
    // An unchanged text returns the original result as is, keeping its metrics.
    if (text == result.text) return result;
    // The stage timings describe the recognition of the old text, not this one.
    ASRResult normalized = result.withRescoring(text, result.ctcDetectedTerms, result.ctcAppliedTerms);
    normalized.performanceMetrics.reset();
    return normalized;
}

// A text holding one of the words is re-joined with single spaces; the words themselves stay
// as spoken, whatever their class.
std::string TextNormalizer::filterAmbiguousWords(const std::string& text) const {
    // Example: "go  Dash now" holds "dash", so it comes back as "go Dash now". A text with no
    // table word is returned untouched, spacing included.
    const auto words = StringUtils::nonEmptyPieces(text, ' ');
    std::set<std::string> classified;
    for (const auto word : words) {
        const std::string lower = lowercased(word);
        const auto wordClass = lexicalClass(lower);
        // The set keys on the lower-cased word, so each table word is logged once per call,
        // whatever its case or number of repeats.
        if (wordClass && classified.insert(lower).second) {
            logger_.debug("Ambiguous word '" + std::string(word) + "' (" + std::string(lexicalClassName(*wordClass)) +
                          ") left as spoken");
        }
    }
    if (classified.empty()) return text;
    std::string joined;
    for (const auto word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    if (nemoAddRule_ != nullptr) nemoAddRule_(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
    // False both when the function is missing and when it reports zero.
    return nemoRemoveRule_ != nullptr && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_ != nullptr) nemoClearRules_();
}

// Zero when the function is missing. The unsigned count widens into `int64_t` without loss.
int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ != nullptr ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_) return std::nullopt;
    const char* text = nemoVersion_();
    // The version string is copied but not freed: unlike normalising results, it is not handed to
    // `nemo_free_string`.
    if (text == nullptr) return std::nullopt;
    return StringUtils::replacingMalformedUtf8(text);
}

}  // namespace vocalith
