// The jieba tables "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" as three
// parts of the input; tables that read are used to cut a sentence.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = fuzzsupport::parts(fuzzsupport::text(data, size), 3);
    parts.resize(3);
    fuzzsupport::readOrRefuse([&] {
        const vocalith::MandarinJiebaHmm hmm(vocalith::MandarinJiebaHmmTables(parts[0], parts[1], parts[2]));
        hmm.segment("我们去银行了猫");
    });
    return 0;
}
