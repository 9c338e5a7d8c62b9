/*
 * Reads a BERT vocabulary into a token-to-id map, looks up the four special tokens, and turns a
 * list of characters into fixed-length model inputs. load checks that the file is UTF-8 before
 * parsing it. The constructor throws LoadError when a special token is absent, so every tokenizer
 * that gets built holds real ids for encode to use.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vocalith {

MandarinBertTokenizer::LoadError::LoadError(std::string token)
    : Error("BERT vocab is missing required special token '" + token + "'"), token_(std::move(token)) {}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(std::string token) { return LoadError(std::move(token)); }

std::string MandarinBertTokenizer::LoadError::plainText() const { return caseWithString("missingSpecialToken", token_); }

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const std::string text = FileContents::read(vocabURL);
    if (!StringUtils::isValidUtf8(text)) throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), vocabURL.string());
    return MandarinBertTokenizer(parseVocabulary(text));
}

std::unordered_map<std::string, int32_t> MandarinBertTokenizer::parseVocabulary(std::string_view text) {
    std::unordered_map<std::string, int32_t> vocab;
    int32_t id = 0;
    // The id is the zero-based line number. Stopping at the int32 maximum keeps the id from
    // overflowing on a huge file.
    for (size_t start = 0; start < text.size() && id < std::numeric_limits<int32_t>::max(); ++id) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        // A CR is stripped only when a newline follows it, so CR LF lines parse like LF lines. A
        // CR on a last line with no newline stays in the token.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        // An empty line becomes the token "" with its own id, and a repeated token keeps the later
        // line's id. A trailing newline adds no extra line, because the loop stops at the end of
        // the text.
        vocab.insert_or_assign(std::string(line), id);
        start = end + 1;
    }
    return vocab;
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab) : vocab_(std::move(vocab)) {
    const auto idOf = [&](const char* token) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = idOf("[CLS]");
    sepId_ = idOf("[SEP]");
    padId_ = idOf("[PAD]");
    unkId_ = idOf("[UNK]");
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars, int maxLength) const {
    if (maxLength < 2) throw std::invalid_argument("MandarinBertTokenizer: maxLength must be at least 2, got " + std::to_string(maxLength));
    const auto length = static_cast<size_t>(maxLength);
    // Two slots are held back for [CLS] and [SEP]. With maxLength 5 and 7 characters, 3 are kept:
    // [CLS] c0 c1 c2 [SEP].
    const size_t kept = std::min(chars.size(), length - 2);
    Encoded encoded;
    encoded.inputIds.reserve(length);
    encoded.attentionMask.assign(kept + 2, 1);
    // The mask is 1 for kept + 2 positions and 0 for the padding: maxLength 6 with 2 characters
    // gives 1 1 1 1 0 0.
    encoded.attentionMask.resize(length, 0);
    encoded.tokenTypeIds.assign(length, 0);
    encoded.tokenPositionForChar.reserve(kept);
    encoded.inputIds.push_back(clsId_);
    for (size_t i = 0; i < kept; ++i) {
        encoded.tokenPositionForChar.push_back(static_cast<int>(i + 1));
        const auto found = vocab_.find(chars[i]);
        // Characters missing from the vocabulary take the [UNK] id.
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    encoded.inputIds.push_back(sepId_);
    encoded.inputIds.resize(length, padId_);
    return encoded;
}

}  // namespace vocalith
