/*
 * Turns audio into normalised log-mel chunks for the LS-EEND model. Audio at the model's rate,
 * silenced where it is no audio, goes into an audio queue. processAudioLocked pops every whole
 * audio chunk, computes its mel frames, normalises them by a running mean and appends them to the
 * mel queue. emitNextChunk loads the next mel chunk, with its window of the decoder mask, into the
 * single LSEENDInput. Only consumeChunk advances the queue and the mask position, so a chunk whose
 * prediction failed is loaded again. Snapshots copy the queues, mean, count, mask position and
 * state, and rollback restores them.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

namespace {

// Equals 1/ln 10, so a natural-log value multiplied by it becomes the base-10 log.
constexpr float log10Scale = 0.4342945f;

// One model chunk spans chunkSize*subsampling mel frames, each row nMels wide; for example
// chunkSize 100 and subsampling 10 give 1000 frames.
StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
    return {m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels};
}

// The audio for one chunk's mel frames is that frame count times hopLength samples, with nFFT/2
// samples of context kept for the pre-padded spectrogram.
StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
    return {m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1};
}

}  // namespace

// A snapshot, when given, supplies the queues, normalisation, mask position and state; otherwise
// they start empty. flushSampleCount_ is hop samples for the context frames and the conv delay in
// mel frames, plus half a transform: hop 160, context 7, convDelay 9, subsampling 10 and nFFT 512
// give 160*97+256 = 15776.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, std::optional<Snapshot> restoringFrom)
    : metadata_(m),
      melSpectrogram_(static_cast<int>(m.sampleRate), static_cast<int>(m.nMels), static_cast<int>(m.nFFT()),
                      static_cast<int>(m.hopLength), static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
                      AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(m.sampleRate), false),
      audioGuard_("LSEENDDiarizer"),
      melQueue_(restoringFrom ? restoringFrom->melQueue : melQueueFor(m)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : audioQueueFor(m)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<size_t>(m.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      flushSampleCount_(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2) {
    // The mask is convDelay zeros followed by chunkSize ones, so only the first chunk of a stream
    // sees zeros.
    decoderMask_.assign(static_cast<size_t>(m.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<size_t>(m.chunkSize), 1.0f);
    input_ = std::make_unique<LSEENDInput>(m, restoringFrom ? std::optional(std::move(restoringFrom->state)) : std::nullopt);
}

// Reads the queue under the lock, since another thread may be appending to it.
int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

std::span<const float> LSEENDFeatureProvider::atModelRate(std::span<const float> samples,
                                                         std::optional<double> sampleRate,
                                                         std::vector<float>& storage) const {
    return audioGuard_.atRate(samples, sampleRate, static_cast<double>(metadata_.sampleRate), storage);
}

// Conversion runs before the lock is taken; only the append and the optional feature computation
// hold it.
void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::vector<float> storage;
    const auto audio = atModelRate(samples, sampleRate, storage);
    std::lock_guard guard(lock_);
    audioQueue_.append(audio);
    if (eagerPreprocessing) processAudioLocked();
}

std::vector<float> LSEENDFeatureProvider::modelRateAudioFile(const std::filesystem::path& file) const {
    auto samples = converter_.resampleAudioFile(file);
    audioGuard_.silence(samples);
    return samples;
}

// The audio is fed one audio chunk at a time, with processing after each; for example 1000 samples
// with a piece of 400 go in as 400, 400 and 200.
void LSEENDFeatureProvider::enqueueModelRateAudio(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    const auto piece = static_cast<size_t>(audioQueue_.chunkFloats());
    for (size_t start = 0; start < audio.size(); start += piece) {
        audioQueue_.append(audio.subspan(start, std::min(piece, audio.size() - start)));
        processAudioLocked();
    }
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    const auto samples = modelRateAudioFile(file);
    enqueueModelRateAudio(samples);
    return static_cast<int64_t>(samples.size());
}

// After the silence, pads so that the unread samples minus the context make whole chunks. For
// example, chunk 160000, context 256 and 200256 unread give a rest of 40000, so 120000 more are
// appended; a rest of 0 appends nothing.
void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.append(static_cast<size_t>(flushSampleCount_), 0.0f);
    const int64_t chunk = audioQueue_.chunkFloats();
    const int64_t rest = std::max<int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    audioQueue_.append(static_cast<size_t>((chunk - rest) % chunk), 0.0f);
    if (flush) processAudioLocked();
}

// popAllChunks yields every whole chunk with its context, or nothing. Each band's mean is updated
// incrementally (mean += (x-mean)/n) and then subtracted. The first frame therefore comes out as
// all zeros; a band of 4 and then 2 gives a mean of 3 and an output of -1.
void LSEENDFeatureProvider::processAudioLocked() {
    const auto slice = audioQueue_.popAllChunks();
    if (!slice) return;
    auto result = melSpectrogram_.computeFlatTransposed(*slice, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    const auto bands = static_cast<size_t>(metadata_.nMels);
    for (int t = 0; t < result.melLength; ++t) {
        float* frame = result.mel.data() + static_cast<size_t>(t) * bands;
        cmnCount_ += 1;
        const auto count = static_cast<float>(cmnCount_);
        for (size_t b = 0; b < bands; ++b) {
            const float value = frame[b] * log10Scale;
            cmnMean_[b] += (value - cmnMean_[b]) / count;
            frame[b] = value - cmnMean_[b];
        }
    }
    // Only melLength rows are appended, even if the mel buffer is longer.
    melQueue_.append(std::span<const float>(result.mel).first(static_cast<size_t>(result.melLength) * bands));
}

// Pending audio is processed first, so audio queued without eager preprocessing is turned into
// features here.
LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    processAudioLocked();
    const auto chunk = melQueue_.peekNextChunk();
    if (!chunk) return nullptr;
    const auto maskCount = static_cast<int64_t>(decoderMask_.size());
    const int64_t frames = metadata_.chunkSize;
    // For the first chunk, end is chunkSize, so the window covers convDelay zeros and warmup is
    // convDelay. For later chunks, end is clamped to the mask size, so the window is the all-ones
    // tail and warmup is 0.
    const int64_t end = std::min(maskCount, decoderMaskEnd_ + frames);
    const int64_t warmup = std::min(frames, maskCount - end);
    input_->loadInputs(*chunk, std::span<const float>(decoderMask_).subspan(static_cast<size_t>(end - frames), static_cast<size_t>(frames)), warmup);
    // This is kept apart from decoderMaskEnd_, so re-emitting a failed chunk uses the same window.
    pendingMaskEnd_ = end;
    return input_.get();
}

void LSEENDFeatureProvider::consumeChunk() {
    std::lock_guard guard(lock_);
    melQueue_.advance();
    decoderMaskEnd_ = pendingMaskEnd_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return {input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    // With keepingState set, the recurrent state stays as it is while everything else rewinds.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// pendingMaskEnd_ is left as it is; the next emitNextChunk overwrites it before consumeChunk can
// read it.
void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    audioGuard_.startStream();
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

}  // namespace vocalith
