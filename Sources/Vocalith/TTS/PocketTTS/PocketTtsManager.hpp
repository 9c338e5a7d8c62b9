/*
 * Declares the manager, which owns one language pack's model store through a shared pointer, plus
 * a mutex-guarded default voice name and initialized flag. It forwards synthesis, streaming,
 * session and cloning calls, taking its defaults from PocketTtsConstants.
 */
#pragma once

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The public face of PocketTTS for one language pack: initialize (download and load), then
// synthesize to WAV bytes, a detailed result, a file, a stream of frames or a session; clone
// voices from recordings. Thread-safe; streams and sessions outlive the calls that made them.
class PocketTtsManager {
public:
    // Defaults to the constants' voice name, english, no directory, fp16 precision and GPU
    // placement; what an absent directory resolves to is decided by the model store.
    explicit PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice,
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);

    // True only after a successful initialize and before cleanup.
    bool isAvailable() const;
    // Calls the store's loadIfNeeded and sets the flag only afterwards; if the load throws,
    // isAvailable stays false.
    void initialize();

    // An absent voice name uses the default voice current at call time. Throws modelNotFound while
    // the manager is not initialized.
    std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                    int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Voice data given here bypasses both the default voice and the store's voice lookup.
    std::vector<uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                    int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Same resolution and checks as synthesize, but returns the whole synthesizer result instead
    // of the audio bytes alone.
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                                             float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Streaming takes no de-essing flag, unlike the byte-returning calls.
    PocketTtsFrameStream synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                             float temperature = PocketTtsConstants::temperature,
                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                             float temperature = PocketTtsConstants::temperature,
                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // A named voice is turned into voice data once, when the session is made. An absent seed is
    // passed on unchanged.
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature = PocketTtsConstants::temperature,
                                                  std::optional<uint64_t> seed = std::nullopt);
    // Synthesizes first, then writes a private file beside the target and renames it over the
    // target: a failed synthesis or write keeps the old file.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL, const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Affects only calls that resolve their voice after it returns.
    void setDefaultVoice(std::string voice);
    // Clears the initialized flag only; the store keeps whatever it has loaded.
    void cleanup();

    // Reports the store's encoder availability; needs no initialize.
    bool isVoiceCloningAvailable() const;
    // Both cloning overloads load the encoder on demand and skip the initialized check.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& url);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& clip, const std::filesystem::path& voiceFile);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& url) const;

    PocketTtsLanguage language() const noexcept { return language_; }

private:
    void checkInitialized() const;
    std::string voiceOrDefault(const std::optional<std::string>& voice) const;

    AppLogger logger_{"PocketTtsManager"};
    // The same store is handed to every withModelStore call.
    std::shared_ptr<PocketTtsModelStore> modelStore_;
    // Mutable so that const readers can lock it. It guards only defaultVoice_ and isInitialized_.
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
    // Fixed at construction and passed to every synthesizer call.
    PocketTtsLanguage language_;
};

}  // namespace vocalith
