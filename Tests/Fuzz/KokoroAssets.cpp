// Kokoro's own asset files, each read from one part of the input: a voice pack ("<voice>.bin",
// rows of styles) and the vocabulary ("vocab.json", phoneme to id), then used as synthesis uses
// them.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto folder = fuzzsupport::scratch() / "kokoro";
    fuzzsupport::writeParts(folder, fuzzsupport::text(data, size), {"voice.bin", "vocab.json"});
    fuzzsupport::readOrRefuse([&] {
        const auto pack = vocalith::KokoroAneVoicePack::load(folder / "voice.bin");
        for (const int64_t count : {-1, 0, 1, 100, 510, 100000}) pack.slice(count);
    });
    fuzzsupport::readOrRefuse([&] { vocalith::KokoroAneVocab::load(folder / "vocab.json").encode("h\u0259l\u02C8o\u028A w\u025C\u02D0ld!"); });
    return 0;
}
