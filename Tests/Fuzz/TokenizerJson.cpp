// The "tokenizer.json" of the auxiliary CTC model, read and used to tokenize vocabulary terms.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto folder = fuzzsupport::scratch();
    fuzzsupport::writeFile(folder / "tokenizer.json", fuzzsupport::text(data, size));
    fuzzsupport::readOrRefuse([&] {
        vocalith::CtcTokenizer::load(folder)->encodeVariants("Vocalith  transcribes\tnaïve café 42 <unk>");
    });
    return 0;
}
