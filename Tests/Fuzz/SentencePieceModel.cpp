// A SentencePiece model file (a PocketTTS pack's "tokenizer.model"), read and then used to
// segment a fixed text.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::readOrRefuse([&] {
        const vocalith::SentencePieceTokenizer tokenizer(fuzzsupport::text(data, size));
        tokenizer.encode("Hello world, caf\u00e9 e\u0301 \U0001F600.");
    });
    return 0;
}
