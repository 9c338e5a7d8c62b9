#pragma once

#include "Platform/CoreML/MLModel.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The Mandarin text front end as the Kokoro engine uses it: its store assembles one from the
// pinyin dictionaries, the optional jieba segmenter and the optional g2pW polyphone model, and
// its manager turns Chinese text into Kokoro's Mandarin phoneme symbols through it.
namespace vocalith {

// User pronunciation overrides: a word to pinyin syllables with tone digits, or to literal
// bopomofo. The Kokoro engine only stores and passes it.
struct MandarinCustomLexicon {
    struct Entry {
        std::vector<std::string> pinyin;  // e.g. "zhong1", "guo2"
        std::optional<std::string> bopomofo;
    };
    std::map<std::string, Entry> entries;

    static MandarinCustomLexicon empty() { return {}; }
};

// Readings from "pinyin_single.bin" (code point -> toned readings) and "pinyin_phrases.bin"
// (phrase -> readings). The parsers throw the dictionary's truncation error, described as
// "Mandarin G2P dict " + the part's label + " is truncated".
struct MandarinPinyinDict {
    using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;

    static Singles parseSingles(const std::string& bytes);
    static Phrases parsePhrases(const std::string& bytes);

    Phrases phrases;
    Singles singles;
};

// The jieba hidden-Markov-model tables over the states B, M, E, S.
struct MandarinJiebaHmmTables {
    // Throws when a file has the wrong size or is truncated.
    MandarinJiebaHmmTables(const std::string& startData, const std::string& transData, const std::string& emitData);

    std::array<double, 4> start{};
    std::array<std::array<double, 4>, 4> trans{};
    std::unordered_map<uint32_t, std::array<double, 4>> emit;
};

// Word segmentation of runs the dictionary does not cover.
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}
    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

private:
    MandarinJiebaHmmTables tables_;
};

// The g2pW model's WordPiece tokenizer from "vocab.txt".
class MandarinBertTokenizer {
public:
    // Throws when the file cannot be read, is empty or lacks a special token.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

private:
    std::unordered_map<std::string, int32_t> vocabulary_;
};

// Polyphonic characters and their candidate readings, from "POLYPHONIC_CHARS.txt".
class MandarinPolyphoneCatalog {
public:
    // Throws on a malformed line.
    explicit MandarinPolyphoneCatalog(const std::string& text);

private:
    std::unordered_map<uint32_t, std::vector<std::string>> readings_;
};

// The g2pW polyphone classifier.
class MandarinG2pwModel {
public:
    MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                      int maxLength)
        : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

private:
    std::shared_ptr<coreml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
};

class MandarinG2P {
public:
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, std::optional<MandarinG2pwModel> g2pw)
        : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

    // Kokoro Mandarin phoneme symbols for the text; KokoroAneError.inputProcessingFailed when
    // it cannot be turned into phonemes.
    std::string phonemize(const std::string& text) const;

    // True when any scalar is a CJK ideograph (U+4E00–9FFF, U+3400–4DBF, U+F900–FAFF,
    // U+20000–2FA1F, U+30000–3134F) or U+3007.
    static bool looksLikeHanzi(std::string_view text);

    const MandarinPinyinDict& dict() const noexcept { return dict_; }
    bool hasJiebaHmm() const noexcept { return jiebaHmm_.has_value(); }
    bool hasG2pw() const noexcept { return g2pw_.has_value(); }

    MandarinCustomLexicon customLexicon = MandarinCustomLexicon::empty();

private:
    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::optional<MandarinG2pwModel> g2pw_;
};

}  // namespace vocalith
