#pragma once

#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

// Cutting a request's text into chunks of a bounded token count (sentences first, then clauses,
// then words) and normalising each chunk just before it is spoken.
namespace vocalith::PocketTtsSynthesizer {

struct TextChunk {
    std::string text;
    // The chunk continues a sentence that an earlier chunk began.
    bool isMidSentence = false;
    bool operator==(const TextChunk&) const = default;
};

struct NormalizedText {
    std::string text;
    // Frames the loops generate after they detect the end of speech (before their own margin).
    int framesAfterEos = 0;
};

// The text without whitespace and line breaks at both ends.
std::string trimmedOfWhitespace(std::string_view text);

const std::set<std::string>& abbreviations();
const std::set<std::string>& frenchAbbreviations();

// Always at least one chunk, in text order.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens,
                                             PocketTtsLanguage language);
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer, int maxTokens);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
// Words packed into chunks of at most `maxTokens` tokens; a word over the budget is cut by
// splitAtBudget into chunks of its own.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens);
// The word cut between its characters into pieces of at most `maxTokens` tokens, each the longest
// that fits (a character that alone does not fit is a piece of its own).
std::vector<std::string> splitAtBudget(std::string_view word, const SentencePieceTokenizer& tokenizer, int maxTokens);

}  // namespace vocalith::PocketTtsSynthesizer
