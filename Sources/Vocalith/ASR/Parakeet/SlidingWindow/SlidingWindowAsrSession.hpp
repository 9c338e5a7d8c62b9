#pragma once

#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSource.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vocalith {

// One recognizer per live audio source on models loaded once: for each source at most one
// sliding-window stream, all of them built on the session's single transducer model set, and at
// most one streaming engine from the variant catalogue (engines load their own models).
//
// Operations are serialised by one mutex that is held while a stream or engine is created, so
// two creations for the same source never race; the session passes no audio itself.
class SlidingWindowAsrSession {
public:
    using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;

    SlidingWindowAsrSession();

    // Fetches the v3 model set into the default cache unless it is there, and loads it once.
    void loadModels();
    // The source's stream, already streaming; an existing stream is returned as it is (the
    // configuration is then ignored). Loads the models first when needed.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the stream without finishing or cancelling it.
    void removeStream(AudioSource source);
    Streams activeStreams() const;

    // The source's engine of the variant with its models loaded; an existing engine is returned
    // as it is.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the engine without resetting or releasing it.
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine and forgets them all and the models; the session
    // can be used anew.
    void cleanup();

    std::optional<AsrModels> loadedModels() const;

private:
    void loadModelsLocked();

    const AppLogger logger_;
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    Streams streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace vocalith
