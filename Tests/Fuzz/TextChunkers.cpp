// Synthesis text through the chunkers that cut it for one model call at a time: Supertonic3's
// (paragraphs, sentences, clauses, words, then cuts until the tagged form fits) for each of its
// languages, and PocketTTS's (sentences, clauses, words, then a word over the token budget) with
// every chunk normalised, on a tokenizer of single letters and marks. Run with long inputs and a
// short time per input: a path whose time grows with the square of the text fails the run.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <cstring>
#include <string>

namespace {

void appendVarint(std::string& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    out.push_back(static_cast<char>(value));
}

// A unigram model file holding the pieces, each with its score.
std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string model;
    for (const auto& [text, score] : pieces) {
        std::string piece = "\x0A";
        appendVarint(piece, text.size());
        piece += text;
        piece += '\x15';
        char bytes[4];
        std::memcpy(bytes, &score, 4);
        piece.append(bytes, 4);
        model += '\x0A';
        appendVarint(model, piece.size());
        model += piece;
    }
    return model;
}

const vocalith::SentencePieceTokenizer& tokenizer() {
    static const vocalith::SentencePieceTokenizer instance = [] {
        std::vector<std::pair<std::string, float>> pieces = {{"<unk>", 0}, {"\u2581", -3}, {"\u2581hello", -1}};
        for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -5});
        for (const char* mark : {".", ",", "!", "?", "'", ";", ":", "\u00E9", "\u4E2D"}) pieces.push_back({mark, -4});
        return vocalith::SentencePieceTokenizer(sentencePieceModel(pieces));
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(fuzzsupport::text(data, size));
    for (const char* language : {"en", "ko", "ja"}) {
        fuzzsupport::readOrRefuse([&] { vocalith::Supertonic3Manager::chunks(input, language); });
    }
    namespace Pocket = vocalith::PocketTtsSynthesizer;
    for (const auto language : {vocalith::PocketTtsLanguage::english, vocalith::PocketTtsLanguage::french24L}) {
        fuzzsupport::readOrRefuse([&] {
            for (const Pocket::TextChunk& chunk : Pocket::chunkTextWithMetadata(input, tokenizer(), 50, language)) {
                Pocket::normalizeText(chunk.text, chunk.isMidSentence, language);
            }
        });
    }
    return 0;
}
