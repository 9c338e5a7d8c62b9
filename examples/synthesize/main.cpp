// Speaks a sentence into a WAV file (24 kHz mono) with the default English voice. The first run
// downloads the synthesis models and the voice into the model cache.
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: synthesize <text> <output.wav>\n";
        return 64;
    }
    try {
        vocalith::PocketTtsManager speaker;
        speaker.initialize();
        speaker.synthesizeToFile(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "synthesize: " << error.what() << '\n';
        return 1;
    }
}
