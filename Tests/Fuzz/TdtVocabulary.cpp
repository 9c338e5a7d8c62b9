// The vocabulary of the Parakeet TDT models ("parakeet_vocab.json"), read as their load does.
#include "Base/Json.hpp"
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::readOrRefuse([&] {
        vocalith::AsrModels::vocabularyFromJson(vocalith::Json::parse(fuzzsupport::text(data, size)));
    });
    return 0;
}
