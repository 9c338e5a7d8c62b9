/*
 * Runs one channel's audio through its own streaming recognizer. Capture threads call ingest,
 * which queues buffers and tracks how many seconds are waiting. A consumer thread started by begin
 * drains the queue into the recognizer and emits timings after each buffer. finish closes the
 * queue, joins the consumer, then flushes the recognizer and emits the final text. The destructor
 * also closes and joins, so a pipeline dropped without finish still stops its thread.
 */
#include "engine/ChannelPipeline.hpp"

#include "engine/EngineMain.hpp"
#include "engine/Events.hpp"
#include "engine/Timings.hpp"

#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdio>

namespace engine {

namespace {

constexpr const char* unifiedModelName = "parakeet-unified-en-0.6b";

int64_t millisecondsSinceEpoch() {
    const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<int64_t>(seconds * 1000);
}

double durationOf(const audio::PCMBuffer& buffer) {
    // The buffer's length in seconds: its frame count over its own sample rate.
    return buffer.frameLength() / buffer.format().sampleRate();
}

}  // namespace

ChannelPipeline::Recognizer ChannelPipeline::makeRecognizer() {
    return std::make_shared<vocalith::StreamingUnifiedAsrManager>(std::nullopt, vocalith::UnifiedConfig::standard(),
                                                                 vocalith::UnifiedEncoderPrecision::int8);
}

std::function<void(audio::PCMBufferPtr)> ChannelPipeline::feeding(std::shared_ptr<ChannelPipeline> pipeline) {
    return [pipeline = std::move(pipeline)](audio::PCMBufferPtr buffer) { pipeline->ingest(std::move(buffer)); };
}

ChannelPipeline::ChannelPipeline(std::string channel, Recognizer recognizer)
    : channel_(std::move(channel)), preloaded_(recognizer != nullptr),
      recognizer_(preloaded_ ? std::move(recognizer) : makeRecognizer()), startedAt_(std::chrono::steady_clock::now()) {}

ChannelPipeline::~ChannelPipeline() {
    // Closing the queue lets the consumer's receive loop end, so the join cannot wait forever.
    buffers_.close();
    if (consumer_.joinable()) consumer_.join();
}

void ChannelPipeline::prepare() {
    if (!preloaded_) {
        Events::emit({{"event", "status"}, {"stage", "loading_models"}, {"channel", channel_}, {"model", unifiedModelName}});
        recognizer_->loadModels(std::nullopt, std::nullopt, {});
    }
    // The callback captures a copy of the channel name, not this.
    recognizer_->setPartialTranscriptCallback([channel = channel_](const std::string& text) {
        Events::emit({{"event", "partial"}, {"channel", channel}, {"text", text}});
    });
}

void ChannelPipeline::ingest(audio::PCMBufferPtr buffer) {
    bool first = false;
    {
        // Under the lock exactly one caller sees first as true, even with several capture threads
        // calling at once.
        std::lock_guard guard(epochLock_);
        first = !epochEmitted_;
        epochEmitted_ = true;
    }
    if (first) Events::emit({{"event", "channel_start"}, {"channel", channel_}, {"epochMs", millisecondsSinceEpoch()}});
    const double seconds = durationOf(*buffer);
    // Only a buffer the queue accepted counts toward the backlog; once the queue is closed, send
    // refuses and the buffer is dropped.
    if (buffers_.send(std::move(buffer))) noteQueued(seconds);
}

void ChannelPipeline::noteQueued(double seconds) {
    // fetch_add returns the earlier total, so adding seconds gives the new one: 29.8 s queued plus
    // a 0.25 s buffer gives 30.05, which passes the 30 s limit. exchange lets only the first
    // crossing log.
    const double backlog = backlogSeconds_.fetch_add(seconds) + seconds;
    // A slow machine shows as one line rather than as silently growing memory.
    if (backlog > backlogWarningSeconds && !backlogReported_.exchange(true)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", backlog);
        Events::log("(" + channel_ + ") recognition is " + text + " s behind real time; audio is queued, not dropped");
    }
}

bool ChannelPipeline::hasAudio() const {
    std::lock_guard guard(epochLock_);
    return epochEmitted_;
}

void ChannelPipeline::begin() {
    consumer_ = std::thread([this] { consume(); });
}

void ChannelPipeline::consume() {
    while (auto buffer = buffers_.receive()) {
        // A negative amount removes the buffer from the backlog as soon as it leaves the queue,
        // before recognition runs.
        noteQueued(-durationOf(**buffer));
        try {
            recognizer_->appendAudio(**buffer);
            recognizer_->processBufferedAudio();
        } catch (...) {
            Events::log("(" + channel_ + ") dropped buffer: " + EngineMain::plainText(std::current_exception()));
            // A failed buffer emits no timings; the loop goes on with the next one.
            continue;
        }
        emitTimings();
    }
}

void ChannelPipeline::emitTimings() {
    const auto timings = recognizer_->consumeTokenTimings();
    if (timings.empty()) return;
    Events::emit({{"event", "timings"}, {"channel", channel_}, {"tokens", Timings::payload(timings)}});
}

void ChannelPipeline::finish() {
    buffers_.close();
    // The join comes first so that every queued buffer reaches the recognizer before finish
    // flushes it.
    if (consumer_.joinable()) consumer_.join();
    try {
        const std::string text = recognizer_->finish();
        emitTimings();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
        Events::emit({{"event", "final"}, {"channel", channel_}, {"text", text}, {"sessionSeconds", seconds}});
    } catch (...) {
        Events::emit({{"event", "error"},
                      {"channel", channel_},
                      {"message", "finish failed: " + EngineMain::plainText(std::current_exception())}});
    }
}

}  // namespace engine
