#pragma once

#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioSource.hpp"
#include "Vocalith/Shared/Channel.hpp"

#include "Platform/Audio/PCMBuffer.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vocalith {

// Near-live transcription with the batch transducer: audio handed in buffer by buffer is cut
// into overlapping windows (left context, a new centre chunk, right context), each decoded with
// the prediction-network state carried over from the window before. Tokens that repeat the end
// of what was kept are dropped; a window's text is confirmed once the window is confident and
// enough audio has arrived, and every decoded window is published as an update.
//
// With vocabulary boosting configured, the text of every confirmed window is rescored against
// the vocabulary over the auxiliary CTC model's log-probabilities of that window's audio.
//
// Buffers go into an unbounded input queue that one background task drains: it converts them
// to 16 kHz mono, cuts windows and decodes them. `finish()` lets it drain and flush the rest;
// `cancel()`, `reset()`, `cleanup()` and destruction stop it and wait for it, so no task outlives
// the operation that ended its stream.
//
// Operations are serialised by one mutex, which the task also holds while it works on a
// window; it is released while the partial-transcript callback runs.
class SlidingWindowAsrManager : public StreamingAsrManager {
public:
    using ProgressHandler = DownloadUtils::ProgressHandler;
    using Updates = Channel<SlidingWindowTranscriptionUpdate>;

    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    ~SlidingWindowAsrManager() override;

    const SlidingWindowAsrConfig& config() const { return config_; }
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;

    // Fetches the v3 model set into `directory` (default: the model cache) unless it is there,
    // and loads it.
    void loadModels(const std::optional<std::filesystem::path>& directory, const ProgressHandler& progressHandler = {});
    // Builds a transducer recognizer over a model set the caller loaded (shared, not copied).
    void loadModels(const AsrModels& models);

    // Boosts the vocabulary's terms in the windows confirmed from now on. The CTC tokenizer comes
    // from the CTC model variant's default cache folder; when it cannot be loaded the error is
    // thrown and boosting stays as it was.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // Validates the configuration, requires loaded models, makes a fresh decoder state and starts
    // the background task for `source`. A task that is still running is stopped first.
    void startStreaming(AudioSource source);
    // Queues the buffer and returns at once; no conversion or decoding on the caller's thread.
    // Buffers queued after the stream has finished or been cancelled are dropped.
    void streamAudio(audio::PCMBufferPtr buffer);
    // A new queue that receives every later update; the queue handed out before receives
    // nothing more. Dropping the queue stops publishing into it; `cancel()` closes it.
    std::shared_ptr<Updates> transcriptionUpdates();

    // Closes the input queue, waits for the task to decode everything queued and the tail, and
    // returns the final text: with boosting, every window's (rescored) text in order, else the
    // text of all kept tokens. Throws the last window's error when every window failed.
    std::string finish() override;
    // Stops the task, drops queued audio and clears the stream (transcripts, samples, counters,
    // decoder state); keeps the models, vocabulary state and callbacks. When a stream was
    // running, a new one starts on the same source, its time line at sample 0.
    void reset() override;
    // Closes the input and updates queues and stops the task without decoding the rest.
    void cancel();
    // Cancels and releases the transducer recognizer.
    void cleanup() noexcept override;

    // The streaming-recognizer interface: the first buffer starts the stream (microphone unless
    // a stream ran before), and processBufferedAudio() waits until the task has handled every
    // buffer queued so far.
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const audio::PCMBuffer& buffer) override;
    void processBufferedAudio() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    // The confirmed and the volatile text, each when not empty, joined by one space.
    std::string getPartialTranscript() const override;

    // Frame indices of a window moved onto the stream's time line by the window's start frame
    // (its start sample ÷ 1,280, truncated).
    static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, int64_t windowStartSample);

    // The model set of the transducer recognizer, absent before loading and after cleanup.
    std::optional<AsrModels> asrModels() const;

    // Stream counters, for observers.
    int64_t processedChunks() const;
    int64_t failedWindowCount() const;
    std::vector<int> accumulatedTokens() const;

private:
    using Lock = std::unique_lock<std::mutex>;
    using Input = Channel<audio::PCMBufferPtr>;

    struct Window {
        std::vector<float> samples;
        int64_t startSample = 0;
        bool isLastChunk = false;
    };

    void run(const std::stop_token& stop, const std::shared_ptr<Input>& input);
    void handleBuffer(const audio::PCMBuffer& buffer, const std::stop_token& stop);
    void appendSamplesAndProcess(Lock& lock, const std::vector<float>& samples, const std::stop_token& stop);
    void flushRemaining(Lock& lock, const std::stop_token& stop);
    Window cutWindow(int64_t windowStart, int64_t windowEnd, bool isLastChunk) const;
    void advanceAndTrim(int64_t length);
    void processWindow(Lock& lock, const Window& window, const std::stop_token& stop);
    void recordWindowFailure(const std::exception& failure);
    bool boostingConfigured() const { return customVocabulary_ && vocabularyRescorer_; }
    // The rescored output when rescoring changed the window's text.
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                             const std::vector<TokenTiming>& tokenTimings,
                                                                             const Window& window);
    static ASRResult rescored(const ASRResult& result, const VocabularyRescorer::RescoreOutput& output);
    void updateTranscriptionState(const ASRResult& result, bool shouldConfirm);
    void publish(Lock& lock, SlidingWindowTranscriptionUpdate update);
    void attemptErrorRecovery(const Error& error);
    void resetDecoderForRecovery();
    TdtDecoderState freshDecoderState() const;
    int64_t receivedSamples() const { return bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size()); }
    std::string partialTranscriptLocked() const;
    // Stops and joins the task; the caller must not hold the mutex.
    void stopTask();
    void clearStreamLocked();

    const AppLogger logger_;
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;

    // The task's plumbing (input queue and thread handle) has a mutex of its own, so the task
    // can be stopped while it holds `mutex_` over a window. Taken before `mutex_`, never after.
    std::mutex taskMutex_;
    std::shared_ptr<Input> input_;  // a null entry is a processBufferedAudio() barrier
    std::jthread recognizerTask_;

    mutable std::mutex mutex_;
    std::condition_variable progress_;  // signalled when the task passes a barrier or ends
    bool taskRunning_ = false;
    int64_t barriersSent_ = 0;
    int64_t barriersPassed_ = 0;
    std::exception_ptr taskFailure_;

    std::weak_ptr<Updates> updates_;
    PartialTranscriptCallback partialCallback_;

    std::shared_ptr<AsrManager> asrManager_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;
    std::vector<float> sampleBuffer_;
    int64_t bufferStartIndex_ = 0;
    int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    int64_t processedChunks_ = 0;
    int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::string windowTexts_;  // every successful window's published text, in order

    std::optional<CustomVocabularyContext> customVocabulary_;
    std::optional<CtcKeywordSpotter> ctcSpotter_;
    std::optional<VocabularyRescorer> vocabularyRescorer_;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

}  // namespace vocalith
