/*
 * Implements the manager as a thin layer over a shared model store and the synthesizer functions.
 * Each synthesis, streaming and session call first checks the initialized flag, resolves an absent
 * voice name to the default, and runs the synthesizer through Synthesizer::withModelStore with
 * this manager's store and language. The mutex guards only the flag and the default voice, so
 * loading, cloning and synthesis run without it. Cloning calls load the encoder on demand and do
 * not check the flag.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Vocalith/Shared/UserFileWriter.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace Synthesizer = PocketTtsSynthesizer;

// The store is only built here and loads nothing until initialize; the default voice is kept as a
// name.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language, std::optional<fs::path> directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement)),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // The load runs outside the lock, so isAvailable never waits on it. The flag is set only after
    // loadIfNeeded returns, so a throwing load leaves the manager uninitialized.
    modelStore_->loadIfNeeded();
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::checkInitialized() const {
    std::lock_guard lock(mutex_);
    // Throws both before the first initialize and after cleanup.
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

std::string PocketTtsManager::voiceOrDefault(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    // Copies the default under the lock, so a concurrent setDefaultVoice cannot change it while it
    // is being read.
    return voice.value_or(defaultVoice_);
}

std::vector<uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice, float temperature,
                                                  bool deEss, int maxTokensPerChunk) {
    // Reuses the detailed path and keeps only its audio bytes, so the initialized check happens
    // there.
    return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature, bool deEss,
                                                  int maxTokensPerChunk) {
    checkInitialized();
    // Given voice data skips both the default voice and any name lookup.
    return Synthesizer::withModelStore(modelStore_, [&] {
               return Synthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
           })
        .audio;
}

Synthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice,
                                                                  float temperature, bool deEss, int maxTokensPerChunk) {
    checkInitialized();
    // The name is fixed before synthesis starts, so a setDefaultVoice during synthesis does not
    // affect this request.
    const std::string chosen = voiceOrDefault(voice);
    return Synthesizer::withModelStore(modelStore_, [&] {
        return Synthesizer::synthesize(text, chosen, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice, float temperature,
                                                           int maxTokensPerChunk) {
    checkInitialized();
    const std::string chosen = voiceOrDefault(voice);
    return Synthesizer::withModelStore(modelStore_, [&] {
        return Synthesizer::synthesizeStreaming(text, chosen, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                                           int maxTokensPerChunk) {
    checkInitialized();
    return Synthesizer::withModelStore(modelStore_, [&] {
        return Synthesizer::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice, float temperature,
                                                                std::optional<uint64_t> seed) {
    checkInitialized();
    // Resolves the name into voice data through the store before the session is built, so the
    // session holds data, not a name.
    const PocketTtsVoiceData voiceData = modelStore_->voiceData(voiceOrDefault(voice));
    return Synthesizer::withModelStore(modelStore_, [&] { return Synthesizer::makeSession(voiceData, temperature, seed, language_); });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<uint64_t> seed) {
    checkInitialized();
    return Synthesizer::withModelStore(modelStore_, [&] { return Synthesizer::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL, const std::optional<std::string>& voice,
                                        float temperature, bool deEss, int maxTokensPerChunk) {
    const std::vector<uint8_t> audio = synthesize(text, voice, temperature, deEss, maxTokensPerChunk);
    // Passes the bytes as a view without copying them; the file replacement itself is done by
    // UserFileWriter.
    UserFileWriter::write(outputURL, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    // Logs only the file name, not the full path.
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    // Only clears the flag. Whatever the store loaded stays there, and a later initialize sets the
    // flag again after loadIfNeeded.
    isInitialized_ = false;
}

// Asks the store directly, without the lock or the initialized check.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& url) {
    // Loads the encoder on first use, so cloning works without initialize.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(url);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& url) const {
    PocketTtsVoiceCloner::saveVoice(voice, url);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& clip, const fs::path& voiceFile) {
    // The voice is saved before it is returned, so if the save throws, the caller gets no data.
    PocketTtsVoiceData voice = cloneVoice(clip);
    saveClonedVoice(voice, voiceFile);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& url) const { return PocketTtsVoiceCloner::loadVoice(url); }

}  // namespace vocalith
