#pragma once

#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

class PocketTtsModelStore;
class PocketTtsSession;

// Text to 24 kHz speech with the models of the model store bound to the calling thread: a
// stream of frames while the rest is generated, the whole audio as WAV, or a session.
namespace PocketTtsSynthesizer {

struct SynthesisResult {
    std::vector<uint8_t> audio;  // WAV bytes of `samples`: 16-bit mono PCM, 24 kHz, peak-normalised
    std::vector<float> samples;  // the frames joined, after the optional post-filters
    int frameCount = 0;
    std::optional<int> eosStep;  // always absent
};

// Binds `store` to the calling thread while `operation` runs.
template <typename Operation>
auto withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation);
// The store bound to the calling thread, or processingFailed.
std::shared_ptr<PocketTtsModelStore> boundModelStore();

PocketTtsFrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature, std::optional<uint64_t> seed,
                                         int maxTokensPerChunk, PocketTtsLanguage language);
PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language);
// The whole stream in one result, through the rumble filter and de-esser when `deEss`; a sample
// the filters leave not finite is processingFailed.
SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature, std::optional<uint64_t> seed, bool deEss,
                           int maxTokensPerChunk, PocketTtsLanguage language);
SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                           bool deEss, int maxTokensPerChunk, PocketTtsLanguage language);

// A started session in the mode the store's placement calls for (cache mode: the voice is
// conditioned here, once).
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                                              PocketTtsLanguage language);
// A started state-mode session; the voice is conditioned on its first chunk.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                                                   PocketTtsLanguage language, int maxTokensPerChunk);

namespace Context {
// The thread's bound store; withModelStore sets and restores it.
std::shared_ptr<PocketTtsModelStore>& modelStore();
}  // namespace Context

template <typename Operation>
auto withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) {
    struct Binding {
        std::shared_ptr<PocketTtsModelStore> previous;
        explicit Binding(std::shared_ptr<PocketTtsModelStore> bound) : previous(std::exchange(Context::modelStore(), std::move(bound))) {}
        ~Binding() { Context::modelStore() = std::move(previous); }
    } binding(std::move(store));
    return operation();
}

}  // namespace PocketTtsSynthesizer

}  // namespace vocalith
