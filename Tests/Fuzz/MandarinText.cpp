// Mandarin text through the number normaliser and the whole text path of the grapheme-to-phoneme
// front end (segmentation with a custom lexicon and phrases of many lengths, erhua, sandhi), on a
// small dictionary. Run with long inputs and a short time per input: a path whose time grows with
// the square of the text fails the run.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <string>

namespace {

std::string repeated(std::string_view text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

const vocalith::MandarinG2P& g2p() {
    static const vocalith::MandarinG2P instance = [] {
        vocalith::MandarinPinyinDict::Singles singles = {
            {U'你', {"nǐ"}}, {U'好', {"hǎo"}}, {U'行', {"xíng", "háng"}}, {U'银', {"yín"}}, {U'儿', {"ér"}},
            {U'花', {"huā"}}, {U'一', {"yī"}}, {U'不', {"bù"}}, {U'中', {"zhōng"}}, {U'国', {"guó"}},
            {U'零', {"líng"}}, {U'百', {"bǎi"}}, {U'分', {"fēn"}}, {U'之', {"zhī"}}, {U'点', {"diǎn"}},
        };
        vocalith::MandarinPinyinDict::Phrases phrases = {
            {"银行", {"yín", "háng"}},
            {"中国", {"zhōng", "guó"}},
            {"百分之", {"bǎi", "fēn", "zhī"}},
            {repeated("行", 200), std::vector<std::string>(200, "háng")},
        };
        return vocalith::MandarinG2P(vocalith::MandarinPinyinDict(std::move(phrases), std::move(singles)),
                                     vocalith::MandarinCustomLexicon::parse("重庆 chong2 qing4\n行 @ㄏㄤ2\n" + repeated("好", 500) + " hao3\n"));
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzzsupport::text(data, size);
    fuzzsupport::readOrRefuse([&] { vocalith::MandarinNumberNormalizer::normalize(input); });
    fuzzsupport::readOrRefuse([&] { g2p().phonemize(input); });
    return 0;
}
