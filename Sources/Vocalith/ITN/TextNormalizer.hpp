#pragma once

#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

// Spoken-form transcripts to written form through an optional native inverse-text-normalisation
// library whose C functions are looked up by name in the running process (the program and
// every library already loaded into it) when the normaliser is made. Without the library every
// operation hands its input back unchanged. Strings cross as NUL-terminated UTF-8; every result
// of a normalising function is copied and handed back through "nemo_free_string".
//
// After construction the normaliser holds no mutable state: it may be used from any thread.
class TextNormalizer {
public:
    // The process-wide instance, made on first use.
    static TextNormalizer& shared();

    TextNormalizer();
    TextNormalizer(const TextNormalizer&) = delete;
    TextNormalizer& operator=(const TextNormalizer&) = delete;

    // True when "nemo_normalize", "nemo_free_string" and "nemo_version" were all found.
    bool isNativeAvailable() const { return isNativeAvailable_; }

    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const;
    // The sentence-level text of a result; the result itself when the text does not change.
    // Token timings are not realigned with a new text.
    ASRResult normalize(const ASRResult& result) const;

    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    int64_t ruleCount() const;
    std::optional<std::string> version() const;

private:
    using NormalizeFunction = char* (*)(const char*);
    using NormalizeWithSpanFunction = char* (*)(const char*, uint32_t);
    using FreeStringFunction = void (*)(char*);
    using VersionFunction = const char* (*)();
    using AddRuleFunction = void (*)(const char*, const char*);
    using RemoveRuleFunction = int32_t (*)(const char*);
    using ClearRulesFunction = void (*)();
    using RuleCountFunction = uint32_t (*)();

    // Spoken-form words of symbols that a sentence-level pass may read either way.
    std::string filterAmbiguousWords(const std::string& text) const;
    // The library's result as our own string (invalid UTF-8 replaced), released; nothing for NULL.
    std::optional<std::string> take(char* result) const;
    std::string normalizeSentence(const std::string& text, const std::optional<uint32_t>& maxSpanTokens) const;

    AppLogger logger_;
    bool isNativeAvailable_ = false;
    NormalizeFunction nemoNormalize_ = nullptr;
    FreeStringFunction nemoFreeString_ = nullptr;
    VersionFunction nemoVersion_ = nullptr;
    NormalizeFunction nemoNormalizeSentence_ = nullptr;
    NormalizeWithSpanFunction nemoNormalizeSentenceMaxSpan_ = nullptr;
    AddRuleFunction nemoAddRule_ = nullptr;
    RemoveRuleFunction nemoRemoveRule_ = nullptr;
    ClearRulesFunction nemoClearRules_ = nullptr;
    RuleCountFunction nemoRuleCount_ = nullptr;
};

}  // namespace vocalith
