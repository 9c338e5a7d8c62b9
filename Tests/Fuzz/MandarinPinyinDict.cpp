// The Mandarin front end's pinyin dictionaries: "pinyin_single.bin" and "pinyin_phrases.bin" as
// two parts of the input, parsed as the Kokoro store's Mandarin assembly does.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> parts = fuzzsupport::parts(fuzzsupport::text(data, size), 2);
    fuzzsupport::readOrRefuse([&] {
        vocalith::MandarinPinyinDict::Singles singles = vocalith::MandarinPinyinDict::parseSingles(parts[0]);
        vocalith::MandarinPinyinDict(vocalith::MandarinPinyinDict::parsePhrases(parts.size() > 1 ? parts[1] : ""), std::move(singles));
    });
    return 0;
}
