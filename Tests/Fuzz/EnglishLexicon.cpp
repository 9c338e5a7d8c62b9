// The English pronunciation lexicon "us_lexicon_cache.json" that the synthesis engines read, then
// used by the Kokoro English phonemizer on a sentence (the words it lacks going to a fallback
// that knows nothing).
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto folder = fuzzsupport::scratch() / "lexicon";
    fuzzsupport::writeParts(folder, fuzzsupport::text(data, size), {vocalith::LexiconAssetCache::fileName});
    const std::set<std::string> allowed = {"h", "\u0259", "l", "o", "\u028A", "w", "\u025C", "d", "\u02C8"};
    fuzzsupport::readOrRefuse([&] {
        vocalith::LexiconAssetCache cache;
        cache.ensureLoaded(folder, allowed);
        vocalith::LexiconAssetCache::Lexicons lexicons = cache.lexicons();
        const vocalith::KokoroAneEnglishPhonemizer phonemizer(std::move(lexicons.word), std::move(lexicons.caseSensitive), {}, {",", "!"});
        phonemizer.phonemize("Hello, World! hello us US", [](const std::string&) { return std::nullopt; }, 510);
    });
    return 0;
}
