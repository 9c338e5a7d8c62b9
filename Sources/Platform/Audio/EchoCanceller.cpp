/*
 * Feeds webrtc's audio processing module whole 10 ms mono frames. Far-end samples go through
 * ProcessReverseStream as the echo reference and near-end samples through ProcessStream. Each side
 * keeps its leftover samples in its own pending buffer until a frame is complete, and output is
 * called at most once per near-end call with every frame cleaned in it.
 */
#include "Platform/Audio/EchoCanceller.hpp"

#include "Platform/Audio/SoundServer.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <string>

namespace audio {

namespace {

// One configuration serves as input and output of both directions: 16 kHz, one channel, not
// interleaved.
const webrtc::StreamConfig monoStream(EchoCanceller::sampleRate, 1, false);

void check(int status, const char* step) {
    if (status != webrtc::AudioProcessing::kNoError) {
        throw CaptureError::echoCancellationFailed(std::string(step) + " failed with status " +
                                                   std::to_string(status));
    }
}

// Runs `frame` on every whole frame of `pending` plus `samples`, keeping the rest for later.
template <typename Frame>
void forEachFrame(std::vector<float>& pending, std::span<const float> samples, Frame frame) {
    // Example: 100 pending plus 250 new samples run two 160-sample frames and keep the last 30.
    pending.insert(pending.end(), samples.begin(), samples.end());
    size_t offset = 0;
    for (; offset + EchoCanceller::frameSamples <= pending.size(); offset += EchoCanceller::frameSamples) {
        frame(pending.data() + offset);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

EchoCanceller::EchoCanceller() {
    webrtc::Config config;
    // The delay between playback and its echo is unknown here (two streams of one server), so
    // the canceller estimates it itself, over the longer filter.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    processing_.reset(webrtc::AudioProcessing::Create(config));
    if (!processing_) throw CaptureError::echoCancellationFailed("no audio processing module");
    // Four configurations: input and output of the near-end stream and of the reverse stream, all
    // the same mono 16 kHz.
    const webrtc::ProcessingConfig streams{{monoStream, monoStream, monoStream, monoStream}};
    check(processing_->Initialize(streams), "initialisation");
    check(processing_->echo_cancellation()->enable_drift_compensation(false), "drift setting");
    check(processing_->echo_cancellation()->Enable(true), "enabling echo cancellation");
    farPending_.reserve(4 * frameSamples);
    nearPending_.reserve(4 * frameSamples);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::addFarEnd(std::span<const float> samples) {
    forEachFrame(farPending_, samples, [this](const float* frame) {
        const float* source[] = {frame};
        // The reverse stream's output is not used; this buffer only receives it.
        float reference[frameSamples];
        float* destination[] = {reference};
        processing_->ProcessReverseStream(source, monoStream, monoStream, destination);
    });
}

void EchoCanceller::processNearEnd(std::span<const float> samples, const Output& output) {
    // Cleared but not freed, so its capacity is reused from call to call.
    cleaned_.clear();
    forEachFrame(nearPending_, samples, [this](const float* frame) {
        const size_t at = cleaned_.size();
        cleaned_.resize(at + frameSamples);
        const float* source[] = {frame};
        float* destination[] = {cleaned_.data() + at};
        // A delay of 0 is reported for each frame, since with DelayAgnostic the canceller finds
        // the delay itself.
        processing_->set_stream_delay_ms(0);
        // A frame the canceller refuses goes on as it was rather than being lost.
        if (processing_->ProcessStream(source, monoStream, monoStream, destination) !=
            webrtc::AudioProcessing::kNoError) {
            std::copy_n(frame, frameSamples, cleaned_.data() + at);
        }
    });
    // A call that completes no frame calls nothing.
    if (!cleaned_.empty()) output(cleaned_.data(), cleaned_.size());
}

}  // namespace audio
