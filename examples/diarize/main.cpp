// Prints who spoke when in an audio file, one line per segment: speaker, start and end in
// seconds. The first run downloads the diarization models into the model cache.
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: diarize <audio file>\n";
        return 64;
    }
    try {
        vocalith::OfflineDiarizerManager diarizer;
        diarizer.prepareModels();
        const vocalith::DiarizationResult result = diarizer.process(std::filesystem::path(argv[1]));
        for (const auto& segment : result.segments)
            std::printf("%s %.2f %.2f\n", segment.speakerId().c_str(), segment.startTimeSeconds(), segment.endTimeSeconds());
    } catch (const std::exception& error) {
        std::cerr << "diarize: " << error.what() << '\n';
        return 1;
    }
}
