#pragma once

#include "Platform/Audio/PCMBuffer.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/Shared/Channel.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace engine {

// One live channel ("mic" or "system") from capture to events: an unbounded queue of captured
// buffers, a thread that feeds them to the channel's streaming recognizer, and every event
// that belongs to the channel ("loading_models", "channel_start", "partial", "timings",
// "final", and "error" when the final flush fails). Used in this order: construct; ingest at
// any time; prepare, begin, finish once each.
class ChannelPipeline {
public:
    using Recognizer = std::shared_ptr<vocalith::StreamingUnifiedAsrManager>;

    // How far the recognizer may fall behind real time before it is reported (once).
    static constexpr double backlogWarningSeconds = 30;

    // A streaming recognizer of the engine's geometry (int8 encoder), not loaded yet.
    static Recognizer makeRecognizer();

    // A capture's sink that ingests into the pipeline (and keeps it alive).
    static std::function<void(audio::PCMBufferPtr)> feeding(std::shared_ptr<ChannelPipeline> pipeline);

    // With no recognizer the pipeline makes its own and loads it in prepare().
    ChannelPipeline(std::string channel, Recognizer recognizer);
    ~ChannelPipeline();
    ChannelPipeline(const ChannelPipeline&) = delete;
    ChannelPipeline& operator=(const ChannelPipeline&) = delete;

    const std::string& channel() const noexcept { return channel_; }

    // Loads the models unless the recognizer was given, then installs the partial-transcript
    // callback. Throws the recognizer's load error.
    void prepare();
    // Queues a buffer the caller will not touch again; never blocks. The first buffer emits
    // "channel_start"; buffers after finish() are dropped. Callable from any thread.
    void ingest(audio::PCMBufferPtr buffer);
    // Starts feeding the queue to the recognizer.
    void begin();
    // Ends the queue, waits until every queued buffer went to the recognizer, flushes it and
    // emits the last "timings" and "final" (or "error"). Never throws.
    void finish();

    // Whether any buffer has arrived.
    bool hasAudio() const;

private:
    void consume();
    void emitTimings();
    void noteQueued(double seconds);

    const std::string channel_;
    const bool preloaded_;
    const Recognizer recognizer_;
    const std::chrono::steady_clock::time_point startedAt_;
    vocalith::Channel<audio::PCMBufferPtr> buffers_;
    std::thread consumer_;
    mutable std::mutex epochLock_;
    bool epochEmitted_ = false;
    // Seconds of audio queued and not yet recognised; the warning is written once.
    std::atomic<double> backlogSeconds_{0};
    std::atomic<bool> backlogReported_{false};
};

}  // namespace engine
