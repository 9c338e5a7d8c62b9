/*
 * Builds a user's Mandarin pronunciation overrides from a text file or a map, and finds the
 * longest entry that starts at a given position in a text. parse splits each line into a word and
 * its tokens. The map constructor checks every token: it must be raw symbols after "@" or a pinyin
 * syllable with a tone digit that encode accepts. keyCharCounts_ records the key lengths so that
 * longestMatch tries only lengths that exist. Any bad line or token throws inputProcessingFailed
 * with the prefix, so a lexicon that gets built holds only valid tokens.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <cstdint>
#include <unicode/utf8.h>
#include <unordered_set>

namespace vocalith {

namespace {

constexpr std::string_view prefix = "MandarinCustomLexicon: ";

KokoroAneError failure(const std::string& message) { return KokoroAneError::inputProcessingFailed(std::string(prefix) + message); }

// The characters a raw-symbol token may hold: those of every model symbol, the tone digits and
// the punctuation that passes into the phoneme string.
const std::unordered_set<std::string>& rawSymbolCharacters() {
    // Built once from the model symbols split into characters, so each part of a multi-character
    // symbol is allowed on its own.
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> made(MandarinBopomofoMap::allowedPunctuation());
        for (const std::string_view symbol : MandarinBopomofoMap::symbols()) {
            for (std::string& character : StringUtils::characters(symbol)) made.insert(std::move(character));
        }
        for (const char digit : std::string_view("12345")) made.insert(std::string(1, digit));
        return made;
    }();
    return set;
}

MandarinCustomLexicon::Token parseToken(const std::string& token, const std::string& word) {
    if (token.empty()) throw failure("'" + word + "' has an empty token");
    // A token starting with "@" is kept as raw symbols, and each of its characters must be in the
    // allowed set, as in "@ㄋㄧ3".
    if (token.front() == '@') {
        const std::string symbols = token.substr(1);
        if (symbols.empty()) throw failure("'" + word + "' has a bare '@' token");
        for (const std::string& character : StringUtils::characters(symbols)) {
            if (!rawSymbolCharacters().contains(character)) {
                throw failure("'" + word + "' bopomofo token contains char '" + character + "' that is not in the v1.1-zh vocab");
            }
        }
        return MandarinCustomLexicon::Token::bopomofo(symbols);
    }
    // Any other token must be a base plus a tone digit. It must also encode, so a well-formed
    // syllable whose final has no symbol fails here, at load time.
    const std::optional<MandarinPinyinNormalizer::Syllable> syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) throw failure("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        throw failure("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return MandarinCustomLexicon::Token::syllable(*syllable);
}

// The pieces of the line between runs of white space.
std::vector<std::string> whiteSpaceSeparated(std::string_view line) {
    std::vector<std::string> pieces;
    std::string piece;
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    const auto length = static_cast<int32_t>(line.size());
    for (int32_t i = 0; i < length;) {
        const int32_t begin = i;
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c negative on an ill-formed sequence. Such
        // bytes are kept in the piece instead of being treated as a separator.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && StringUtils::isWhiteSpace(static_cast<char32_t>(c))) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.append(line.substr(static_cast<size_t>(begin), static_cast<size_t>(i - begin)));
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

}  // namespace

// Takes entries that are already parsed, as merged does, and skips token validation.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) : entries_(std::move(entries)), keyCharCounts_(keyCharacterCounts(entries_)) {}

// Every word needs at least one token and every token must parse. The first failure throws, so no
// partly built lexicon is ever returned.
MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries) {
    for (const auto& [word, tokens] : entries) {
        if (word.empty()) throw failure("empty word");
        if (tokens.empty()) throw failure("'" + word + "' has no tokens");
        std::vector<Token> parsed;
        parsed.reserve(tokens.size());
        for (const std::string& token : tokens) parsed.push_back(parseToken(token, word));
        entries_.emplace(word, std::move(parsed));
    }
    keyCharCounts_ = keyCharacterCounts(entries_);
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon instance;
    return instance;
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    // A byte-order mark is no part of the first word.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::map<std::string, std::vector<std::string>> entries;
    size_t lineNumber = 0;
    // Using start <= size lets an empty text, or one with no final newline, still be read as a
    // last line. After a trailing newline, that last line is empty and gets skipped.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // The CR is stripped before trimming, so CR LF files read like LF files.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = StringUtils::trimming(line, StringUtils::isHorizontalSpace);
        // Blank lines and lines starting with "#" are skipped but still counted, so error messages
        // give the file's own line numbers.
        if (line.empty() || line.front() == '#') continue;
        const std::vector<std::string> pieces = whiteSpaceSeparated(line);
        if (pieces.size() < 2) throw failure("line " + std::to_string(lineNumber) + " has no tokens: '" + std::string(line) + "'");
        const std::string& word = pieces.front();
        // A repeated word is an error here; it never silently replaces the earlier entry.
        if (entries.contains(word)) throw failure("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
        entries.emplace(word, std::vector<std::string>(pieces.begin() + 1, pieces.end()));
    }
    return MandarinCustomLexicon(entries);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string text = FileContents::read(file);
    if (!StringUtils::isValidUtf8(text)) throw failure("file is not valid UTF-8 at " + file.string());
    return parse(text);
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries all = other.entries_;
    // insert keeps keys that are already present, so for a word in both lexicons the entry from
    // other wins.
    all.insert(entries_.begin(), entries_.end());
    return MandarinCustomLexicon(std::move(all));
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const MandarinCharacterText& text, size_t start) const {
    if (start >= text.size()) return std::nullopt;
    // Lengths run longest first, so the first hit is the longest match. With keys of 3 and 1
    // characters and only 2 characters left, only length 1 is tried.
    for (const size_t length : keyCharCounts_) {
        if (length > text.size() - start) continue;
        const auto hit = entries_.find(text.run(start, length));
        // The match points into entries_ and stays valid only while this lexicon lives unchanged.
        if (hit != entries_.end()) return Match{length, &hit->second};
    }
    return std::nullopt;
}

}  // namespace vocalith
