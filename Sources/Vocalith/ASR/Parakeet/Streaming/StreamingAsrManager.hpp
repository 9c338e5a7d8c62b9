#pragma once

#include "Platform/Audio/PCMBuffer.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vocalith {

// What every streaming recognizer offers, whatever model family does the work: audio goes in
// buffer by buffer, the transcript so far can be read while the stream runs, and the final text
// comes back at its end. One instance serves one audio stream; a conformer serialises its own
// operations, so two instances (one per audio source) run independently.
class StreamingAsrManager {
public:
    // Receives the whole transcript so far. Called from inside the processing operation, on the
    // thread that runs it; it must be callable from any thread and must not wait for the same
    // recognizer.
    using PartialTranscriptCallback = std::function<void(const std::string& transcript)>;

    StreamingAsrManager() = default;
    StreamingAsrManager(const StreamingAsrManager&) = delete;
    StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;
    virtual ~StreamingAsrManager();

    // The model's name with its chunk size or mode.
    virtual std::string displayName() const = 0;

    // Loads the models from the recognizer's default cache folder, downloading missing files
    // first, with its stored model configuration and no progress reporting.
    virtual void loadModels() = 0;

    // Converts the buffer (any sample format, rate and channel count) to 16 kHz mono floats and
    // queues it; runs no model. On a conversion error the queue is unchanged.
    virtual void appendAudio(const audio::PCMBuffer& buffer) = 0;

    // Runs the models on every complete chunk or window queued; shorter remainders stay queued.
    virtual void processBufferedAudio() = 0;

    // Processes what remains queued (padded as the recognizer defines) and returns the final
    // transcript of the stream.
    virtual std::string finish() = 0;

    // Forgets the queued audio, the transcript and the decoding state; keeps the loaded models
    // and the installed callbacks, so the instance can serve a new stream.
    virtual void reset() = 0;

    // Resets and releases the models; loadModels() must run again before further use.
    virtual void cleanup() noexcept = 0;

    // Installs the partial-transcript callback, replacing any earlier one.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;

    // The transcript so far.
    virtual std::string getPartialTranscript() const = 0;
};

// Companion interfaces, offered by the recognizers that have the information.

class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider();
    // For every token of the stream so far, its time in milliseconds from the stream's start.
    virtual std::vector<int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider();
    // For every token so far, its raw vocabulary piece (word-start mark kept).
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider();
    // The stream times in milliseconds at which an end of utterance was confirmed.
    virtual std::vector<int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace vocalith
