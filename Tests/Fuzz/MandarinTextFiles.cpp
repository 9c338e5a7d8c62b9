// The Mandarin front end's text files, each read from the whole input: the custom lexicon, the
// g2pW vocabulary "vocab.txt" and the polyphone catalogue "POLYPHONIC_CHARS.txt".
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzzsupport::scratch() / "mandarin.txt";
    fuzzsupport::writeFile(file, fuzzsupport::text(data, size));
    fuzzsupport::readOrRefuse([&] { vocalith::MandarinCustomLexicon::load(file); });
    fuzzsupport::readOrRefuse([&] { vocalith::MandarinBertTokenizer::load(file).encode({"行", "了"}, 8); });
    fuzzsupport::readOrRefuse([&] { vocalith::MandarinPolyphoneCatalog::load(file); });
    return 0;
}
