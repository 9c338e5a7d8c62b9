// An audio file of the user's (WAV, RF64 or anything the FFmpeg demuxers read), opened and
// converted to the recognizers' 16 kHz mono as `engine transcribe` does.
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vocalith::AudioConverter converter;
    const auto file = fuzzsupport::scratch() / "recording";
    fuzzsupport::writeFile(file, fuzzsupport::text(data, size));
    fuzzsupport::readOrRefuse([&] { converter.resampleAudioFile(file); });
    return 0;
}
