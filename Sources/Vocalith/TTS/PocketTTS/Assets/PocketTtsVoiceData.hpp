#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vocalith {

// A shipped voice's key-value cache after its voice prompt.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // [2, 1, S, 16, 64] row-major: S × 1024 keys, then S × 1024 values.
        std::vector<float> cache;
        // The layer's position counter stored with the cache.
        int64_t offset = 0;
    };
    std::vector<LayerCache> layers;
    int64_t cacheSeqLen = 0;
};

// A voice as the synthesis code takes it: a shipped snapshot, or the conditioning frames of a
// cloned voice (frame f at values f × 1024 …), which are prefilled before speaking. The snapshot
// is read-only and shared by every copy of the voice, so sessions and streams do not copy it.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    int promptLength = 0;
    std::shared_ptr<const PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

}  // namespace vocalith
