// The Supertonic3 engine's files and text: a voice-style file, the model folder's "tts.json" and
// "unicode_indexer.json", then a caller's text cut into chunks and encoded with that indexer (one
// input's parts, in that order).
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto folder = fuzzsupport::scratch() / "supertonic-3";
    const auto input = fuzzsupport::text(data, size);
    fuzzsupport::writeParts(folder, input, {"F1.json", "tts.json", "unicode_indexer.json"});
    const auto parts = fuzzsupport::parts(input, 4);
    fuzzsupport::readOrRefuse([&] { vocalith::Supertonic3VoiceStyle::load(folder / "F1.json"); });
    if (parts.size() > 1) fuzzsupport::readOrRefuse([&] { vocalith::Supertonic3Config::decode(parts[1]); });
    fuzzsupport::readOrRefuse([&] {
        const auto processor = vocalith::Supertonic3UnicodeProcessor::load(folder / "unicode_indexer.json");
        const std::string text = parts.size() > 3 ? std::string(parts[3]) : "Hello there.";
        for (const char* language : {"en", "ko"}) {
            for (const std::string& chunk : vocalith::Supertonic3Manager::chunks(text, language)) processor.encode({chunk}, {language});
        }
    });
    return 0;
}
