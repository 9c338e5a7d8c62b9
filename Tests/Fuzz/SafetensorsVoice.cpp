// A shipped PocketTTS voice: a safetensors file of per-layer key-value caches and offsets.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::readOrRefuse([&] { vocalith::PocketTtsConstantsLoader::loadVoiceSnapshot(fuzzsupport::text(data, size), "fuzz"); });
    return 0;
}
