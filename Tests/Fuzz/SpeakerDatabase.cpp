// A saved speaker database (a JSON array of speakers), read and given to the online
// diarizer's speaker manager, which then assigns an embedding against it.
#include "Base/Json.hpp"
#include "Fuzz/Support/FuzzInput.hpp"
#include "Vocalith/Diarizer/Clustering/SpeakerManager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::readOrRefuse([&] {
        std::vector<vocalith::Speaker> speakers;
        for (const auto& entry : vocalith::Json::parse(fuzzsupport::text(data, size))) {
            speakers.push_back(vocalith::speakerFromJson(entry));
        }
        vocalith::SpeakerManager manager;
        manager.initializeKnownSpeakers(speakers);
        std::vector<float> embedding(vocalith::SpeakerManager::embeddingSize, 0.0f);
        embedding[0] = 1.0f;
        manager.assignSpeaker(embedding, 2.0f);
    });
    return 0;
}
