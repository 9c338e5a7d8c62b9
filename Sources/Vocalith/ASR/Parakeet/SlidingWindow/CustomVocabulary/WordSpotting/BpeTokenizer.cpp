/*
 * Loads a byte-pair-encoding tokenizer from a model folder's tokenizer.json and turns text into
 * token ids. load checks the document's shape, stores NFC-normalized vocabulary pieces, merge
 * pairs and added tokens, and ranks each merge pair by its position in the merge list. encode
 * lower-cases and NFKC-normalizes the text, turns spaces into the U+2581 word-boundary marker and
 * splits the result into characters. mergePieces then joins adjacent pieces by rank, and idOf maps
 * each resulting piece to an id. The tokenizer is handed out as a shared const object.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include "Base/Json.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/FileContents.hpp"

#include <limits>
#include <optional>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

const std::string wordBoundary = "\xE2\x96\x81";  // U+2581

// "left right": split at the first space after any leading spaces; only two non-empty parts count.
std::optional<std::pair<std::string, std::string>> mergePair(const std::string& entry) {
    // Leading spaces are skipped and the split falls at the next space, with everything after it,
    // further spaces included, as the right part; e.g. "  ab cd" gives ("ab", "cd"), while "ab" or
    // "ab " gives nothing.
    const std::size_t begin = entry.find_first_not_of(' ');
    if (begin == std::string::npos) return std::nullopt;
    const std::size_t space = entry.find(' ', begin);
    if (space == std::string::npos) return std::nullopt;
    std::string left = entry.substr(begin, space - begin);
    std::string right = entry.substr(space + 1);
    if (left.empty() || right.empty()) return std::nullopt;
    // Both halves are NFC-normalized so they compare equal to the composed pieces that encode
    // produces from NFKC text.
    return std::make_pair(VocabularyText::nfc(left), VocabularyText::nfc(right));
}

// Replaces each non-overlapping occurrence of from, scanning left to right; encode uses it to turn
// spaces into the word-boundary marker.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, from.size()) == from) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

BpeTokenizer::Error::Error(Case c, std::string description, std::string payload)
    : vocalith::Error(std::move(description)), case_(c), payload_(std::move(payload)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(fs::path file) {
    return Error(Case::fileNotFound, "tokenizer.json not found at " + file.string(), file.string());
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string message) {
    return Error(Case::invalidJSON, "Invalid JSON: " + message, message);
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string field) {
    return Error(Case::missingField, "Missing required field: " + field, field);
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
    return Error(Case::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.", type);
}

std::string BpeTokenizer::Error::plainText() const {
    switch (case_) {
    case Case::fileNotFound: return caseWithString("fileNotFound", payload_);
    case Case::invalidJSON: return caseWithString("invalidJSON", payload_);
    case Case::missingField: return caseWithString("missingField", payload_);
    case Case::unsupportedTokenizerType: return caseWithString("unsupportedTokenizerType", payload_);
    }
    // Reached only for a Case value outside the enumerators.
    return "unknown";
}

std::size_t BpeTokenizer::PairHash::operator()(const std::pair<std::string, std::string>& pair) const {
    const std::size_t left = std::hash<std::string>{}(pair.first);
    // Mixes the second hash with a constant and with shifted copies of the first, so swapped pairs
    // usually hash differently.
    return left ^ (std::hash<std::string>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (left << 6) + (left >> 2));
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code status;
    // The error_code overload does not throw, and a failed check counts as a missing file.
    if (!fs::exists(file, status)) throw Error::fileNotFound(file);
    const Json root = Json::parse(FileContents::read(file));
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");

    // Constructed with new because the constructor is private to the class.
    std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    for (const auto& [piece, id] : vocab->items()) {
        if (!id.is_number_integer()) throw Error::missingField("model.vocab");
        // Keys are NFC-normalized; when two pieces become equal after normalization, the later id
        // is kept.
        tokenizer->vocab_[VocabularyText::nfc(piece)] = id.get<int>();
    }
    int rank = 0;
    for (const Json& entry : *merges) {
        if (!entry.is_string()) throw Error::missingField("model.merges");
        // Entries that mergePair rejects take no rank; a repeated pair still uses up a rank but
        // keeps its first one.
        if (auto pair = mergePair(entry.get<std::string>())) tokenizer->ranks_.emplace(std::move(*pair), rank++);  // first occurrence wins
    }
    const auto added = root.find("added_tokens");
    // added_tokens is optional, and malformed items in it are ignored rather than rejected.
    if (added != root.end() && added->is_array()) {
        for (const Json& item : *added) {
            if (!item.is_object()) continue;
            const auto content = item.find("content");
            const auto id = item.find("id");
            if (content == item.end() || !content->is_string() || id == item.end() || !id->is_number_integer()) continue;
            tokenizer->addedTokens_[VocabularyText::nfc(content->get<std::string>())] = id->get<int>();
        }
    }
    return tokenizer;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool, bool prependWordBoundary) const {
    // E.g. "Hello World" becomes "hello", the U+2581 marker, then "world"; with
    // prependWordBoundary the marker also leads, so every word starts with it.
    std::string normalized = replaced(VocabularyText::nfkc(VocabularyText::lowercased(text)), " ", wordBoundary);
    if (prependWordBoundary) normalized.insert(0, wordBoundary);
    const std::vector<std::string> pieces = mergePieces(StringUtils::characters(normalized));
    std::vector<int> ids;
    ids.reserve(pieces.size());
    for (const std::string& piece : pieces) ids.push_back(idOf(piece));
    return ids;
}

// Each round finds the adjacent pair with the lowest rank, then merges every non-overlapping
// occurrence of that same pair from left to right; e.g. pieces a, a, a with (a, a) ranked give aa,
// a, and a further merge follows only if (aa, a) is ranked.
std::vector<std::string> BpeTokenizer::mergePieces(std::vector<std::string> pieces) const {
    std::pair<std::string, std::string> key;
    while (pieces.size() >= 2) {
        int bestRank = std::numeric_limits<int>::max();
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            key.first = pieces[i];
            key.second = pieces[i + 1];
            const auto found = ranks_.find(key);
            if (found != ranks_.end() && found->second < bestRank) {
                bestRank = found->second;
                best = i;
            }
        }
        // No adjacent pair is ranked, so nothing more can merge.
        if (bestRank == std::numeric_limits<int>::max()) break;
        // Copied because the rebuild below moves pieces out of the vector.
        const std::string left = pieces[best];
        const std::string right = pieces[best + 1];
        std::vector<std::string> next;
        next.reserve(pieces.size());
        for (std::size_t i = 0; i < pieces.size();) {
            if (i + 1 < pieces.size() && pieces[i] == left && pieces[i + 1] == right) {
                next.push_back(left + right);
                i += 2;
            } else {
                next.push_back(std::move(pieces[i++]));
            }
        }
        pieces = std::move(next);
    }
    return pieces;
}

int BpeTokenizer::idOf(const std::string& piece) const {
    // Added tokens take precedence over the vocabulary, both for the piece itself and for "<unk>".
    if (const auto found = addedTokens_.find(piece); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(piece); found != vocab_.end()) return found->second;
    if (const auto found = addedTokens_.find("<unk>"); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find("<unk>"); found != vocab_.end()) return found->second;
    return 0;
}

}  // namespace vocalith
