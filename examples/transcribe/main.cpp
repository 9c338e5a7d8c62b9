// Prints the transcript of an audio file (any format FFmpeg reads). The first run downloads the
// English recognition model into the model cache; later runs load it from there.
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: transcribe <audio file>\n";
        return 64;
    }
    try {
        const auto version = vocalith::AsrModelVersion::v2;
        const auto models = vocalith::AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version);
        const auto recognizer = vocalith::AsrManager::make(vocalith::ASRConfig::defaultConfig());
        recognizer->loadModels(models);
        vocalith::TdtDecoderState state(2);  // the model's prediction network has two layers
        std::cout << recognizer->transcribe(std::filesystem::path(argv[1]), state).text << '\n';
    } catch (const std::exception& error) {
        std::cerr << "transcribe: " << error.what() << '\n';
        return 1;
    }
}
