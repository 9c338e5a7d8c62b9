/*
 * Computes log-mel spectrograms frame by frame. The constructor builds the Hann window, the Slaney
 * filter bank (kept both nested and flattened, with each band's range of non-zero bins), the
 * transform and the scratch buffers once. computeFlat and computeFlatTransposed fill padded_
 * through padSignal, then call frameBands for each frame, which windows, transforms through
 * powerSpectrum, applies applyFilterbank and takes logs into bands_; they then copy bands_ into
 * the output in mel-major or frame-major order. compute runs the same spectral steps on the raw
 * audio with its own frame and power buffers. Every path writes the shared spectrum scratch, so
 * calls on one instance must not overlap.
 */
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vocalith {

namespace {

constexpr float twoPi = 6.2831855f;

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr float fSp = 200.0f / 3;
constexpr float breakHz = 1000.0f;
const float breakMel = breakHz / fSp;
const float logStep = std::log(6.4f) / 27.0f;

// Below breakHz the mel is hz / fSp, so 1000 Hz maps to breakMel = 15. Above it the mel grows with
// the log of hz / breakHz divided by logStep, so the two pieces meet at breakMel, and melToHz
// inverts each piece.
float hzToMel(float hz) { return hz < breakHz ? hz / fSp : breakMel + std::log(hz / breakHz) / logStep; }
float melToHz(float mel) { return mel < breakMel ? mel * fSp : breakHz * std::exp((mel - breakMel) * logStep); }

}  // namespace


std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    // A negative length gives an empty window and the loop does not run. A periodic window divides
    // by length and a symmetric one by length − 1. For length 4 the periodic window is 0, 0.5, 1,
    // 0.5 and the symmetric one is 0, 0.75, 0.75, 0.
    std::vector<float> window(static_cast<size_t>(std::max(length, 0)));
    const auto denominator = static_cast<float>(periodic ? length : length - 1);
    for (int n = 0; n < length; ++n) {
        window[static_cast<size_t>(n)] = (1 - std::cos(twoPi * static_cast<float>(n) / denominator)) * 0.5f;
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    // nMels + 2 frequencies, evenly spaced in mel from fMin to fMax, give each triangle its lower,
    // centre and upper edge, with neighbouring bands sharing two of their points.
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    std::vector<float> points(static_cast<size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        points[static_cast<size_t>(i)] =
            melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
    }
    std::vector<std::vector<float>> rows(static_cast<size_t>(nMels), std::vector<float>(static_cast<size_t>(bins)));
    for (int i = 0; i < nMels; ++i) {
        const float lower = points[static_cast<size_t>(i)], centre = points[static_cast<size_t>(i) + 1],
                    upper = points[static_cast<size_t>(i) + 2];
        // Scaling by 2 / (upper − lower) gives every triangle the same area in Hz, so the wider
        // high bands get lower peaks.
        const float scale = 2 / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            // Bin k sits at sampleRate × k / nFFT Hz, for example 31.25 Hz apart at 16 kHz with
            // nFFT 512. The rising edge is half-open and the falling edge closed, so a bin exactly
            // at the centre takes the peak value, scale.
            const float f = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
            float weight = 0;
            if (lower <= f && f < centre) weight = (scale * (f - lower)) / (centre - lower);
            else if (centre <= f && f <= upper) weight = (scale * (upper - f)) / (upper - centre);
            rows[static_cast<size_t>(i)][static_cast<size_t>(k)] = weight;
        }
    }
    return rows;
}


// padTo below 2 becomes 1, which keeps the round-up divisions in the compute methods valid. fMax
// is half the sample rate and fMin stays 0. Both are declared before melFilterbank_, so they are
// already set when the filter bank is built from them.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate), nFFT_(nFFT), hopLength_(hopLength), winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f), preemph_(preemph), logFloor_(logFloor),
      logFloorMode_(logFloorMode), nMels_(nMels), padTo_(padTo < 2 ? 1 : padTo), windowPeriodic_(windowPeriodic),
      hannWindow_(createHannWindow(winLength, windowPeriodic)),
      melFilterbank_(createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_)),
      frame_(RealFFT::allocate(static_cast<size_t>(nFFT))),
      spectrum_(RealFFT::allocate(2 * static_cast<size_t>(nFFT / 2 + 1))),
      powerSpec_(RealFFT::allocate(static_cast<size_t>(nFFT / 2 + 1))), bands_(static_cast<size_t>(nMels)) {
    for (const auto& row : melFilterbank_) {
        // Row b of the flat copy starts at b × bins, the layout that applyFilterbank indexes.
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // Each row is one triangle: the product only needs the bins between its first and last
        // non-zero weight, a few of the 257 for most bands.
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0; });
        // Ranges are half-open, with last one past the final non-zero weight. For an all-zero row,
        // first is end and last is begin, so max gives the empty range (bins, bins).
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0; }).base();
        bandRanges_.emplace_back(static_cast<int>(first - row.begin()),
                                 static_cast<int>(std::max(first, last) - row.begin()));
    }
    // The real-input DFT gives the same bins 0 ... nFFT/2 as a complex DFT of the frame with a
    // zero imaginary part, unscaled, at half the cost.
    if (nFFT >= 2) {
        // If RealFFT rejects the size with invalid_argument, fft_ stays empty and powerSpectrum
        // returns all-zero power.
        try {
            fft_ = std::make_unique<RealFFT>(nFFT);
        } catch (const std::invalid_argument&) {
            fft_.reset();
        }
    }
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

void AudioMelSpectrogram::powerSpectrum(const float* frame, float* power) const {
    const int bins = nFFT_ / 2 + 1;
    if (!fft_) {
        std::fill_n(power, bins, 0.0f);
        return;
    }
    float* spectrum = spectrum_.get();
    // The transform writes nFFT/2 + 1 bins as interleaved pairs into the shared spectrum_ scratch,
    // with the real part at 2k and the imaginary part at 2k + 1.
    fft_->forward(const_cast<float*>(frame), spectrum);
    for (int k = 0; k < bins; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        power[k] = re * re + im * im;
    }
}

void AudioMelSpectrogram::applyFilterbank(const float* power, float* bands) const {
    const size_t bins = static_cast<size_t>(nFFT_ / 2 + 1);
    for (size_t b = 0; b < bandRanges_.size(); ++b) {
        const float* row = melFilterbankFlat_.data() + b * bins;
        float energy = 0;
        // Only the band's non-zero bins are summed. The weights outside bandRanges_ are zero, so
        // the sum equals the product with the full row.
        for (int k = bandRanges_[b].first; k < bandRanges_[b].second; ++k) energy += row[k] * power[k];
        bands[b] = energy;
    }
}

float AudioMelSpectrogram::logValue(float energy) const {
    // With a floor of 1e-5, energy 0 gives log(1e-5) in either mode. Energy 1e-5 gives log(2e-5)
    // when additive and log(1e-5) when clamped.
    return logFloorMode_ == LogFloorMode::additive ? std::log(energy + logFloor_) : std::log(std::max(energy, logFloor_));
}

void AudioMelSpectrogram::padSignal(std::span<const float> audio, float lastAudioSample, int pad, int64_t trailingSilence) {
    const size_t length = audio.size();
    const auto silence = static_cast<size_t>(trailingSilence);
    // Layout: pad zeros, the audio, trailingSilence zeros, then pad zeros. Since padValue_ is 0,
    // every gap starts at zero.
    padded_.assign(length + silence + 2 * static_cast<size_t>(pad), padValue_);
    float* s = padded_.data() + pad;
    std::fill_n(s + length, silence, 0.0f);
    if (preemph_ == 0) {
        std::copy(audio.begin(), audio.end(), s);
        return;
    }
    if (length > 0) {
        // Pre-emphasis of the first sample uses lastAudioSample, the sample before this chunk, so
        // consecutive chunks are filtered as one signal.
        s[0] = audio[0] - lastAudioSample * preemph_;
        for (size_t n = 1; n < length; ++n) s[n] = audio[n] - preemph_ * audio[n - 1];
    }
    // The first silent sample still takes the last audio sample's share.
    if (silence > 0) s[length] = -preemph_ * (length > 0 ? audio[length - 1] : lastAudioSample);
}

void AudioMelSpectrogram::frameBands(int t) {
    // A window shorter than nFFT sits centred in the frame: winLength 400 and nFFT 512 leave 56
    // zeros on each side.
    const int offset = (nFFT_ - winLength_) / 2;
    float* frame = frame_.get();
    std::fill_n(frame, nFFT_, 0.0f);
    const int64_t start = int64_t{t} * hopLength_ + offset;
    // A frame running past the padded signal takes only the samples that exist. A start beyond the
    // end makes count negative, the copy does nothing and the frame stays all zeros, as happens
    // for frames requested beyond the available ones.
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(padded_.size()) - start, winLength_);
    for (int64_t k = 0; k < count; ++k) frame[offset + k] = padded_[static_cast<size_t>(start + k)] * hannWindow_[static_cast<size_t>(k)];
    powerSpectrum(frame, powerSpec_.get());
    applyFilterbank(powerSpec_.get(), bands_.data());
    for (float& band : bands_) band = logValue(band);
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const int pad = nFFT_ / 2;
    const auto length = static_cast<int64_t>(audio.size());
    // With nFFT 512 (pad 256), winLength 400, hop 160 and 16,000 samples, frames = (16000 + 512 −
    // 400) / 160 + 1 = 101, and padTo 16 lays these out in 112 columns.
    const int64_t frames = (length + 2 * pad - winLength_) / hopLength_ + 1;
    // Empty audio, or too few frames, gives one column of nMels zeros, with melLength 0 and
    // numFrames 1.
    if (frames < 1 || audio.empty()) return {std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
    const auto count = static_cast<int>(frames);
    const int columns = padTo_ * ((count - 1) / padTo_ + 1);
    padSignal(audio, lastAudioSample, pad);
    std::vector<float> mel(static_cast<size_t>(columns) * static_cast<size_t>(nMels_), 0.0f);
    for (int t = 0; t < count; ++t) {
        frameBands(t);
        // Columns from count to columns − 1 stay zero.
        for (int b = 0; b < nMels_; ++b) mel[static_cast<size_t>(b) * columns + t] = bands_[static_cast<size_t>(b)];
    }
    return {std::move(mel), count, columns};
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int> expectedFrameCount,
                                                                       int64_t trailingSilence) {
    const auto length = static_cast<int64_t>(audio.size()) + trailingSilence;
    const int pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    // Pre-padded audio makes a frame only once its whole transform span has arrived.
    const int64_t available = paddingMode == PaddingMode::center
                                  ? (length + 2 * pad - winLength_) / hopLength_ + 1
                                  : (length < nFFT_ ? 0 : (length - nFFT_) / hopLength_ + 1);
    // An expected frame count overrides the available one. frameBands computes any frames past the
    // signal from zeros.
    const int64_t frames = expectedFrameCount ? *expectedFrameCount : available;
    // length includes trailingSilence, so empty audio followed by silence still yields frames.
    if (frames <= 0 || length == 0) return {std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
    const auto count = static_cast<int>(frames);
    // Rounds the frame count up to a multiple of padTo, and rows past count stay zero.
    const int rows = padTo_ * ((count + padTo_ - 1) / padTo_);
    padSignal(audio, lastAudioSample, pad, trailingSilence);
    std::vector<float> mel(static_cast<size_t>(rows) * static_cast<size_t>(nMels_), 0.0f);
    for (int t = 0; t < count; ++t) {
        frameBands(t);
        std::copy(bands_.begin(), bands_.end(), mel.begin() + static_cast<ptrdiff_t>(t) * nMels_);
    }
    return {std::move(mel), count, rows};
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const auto length = static_cast<int64_t>(audio.size());
    const int64_t frames = (length - winLength_) / hopLength_ + 1;
    if (frames < 1) return {{}, 0};
    const auto count = static_cast<size_t>(frames);
    const int bins = nFFT_ / 2 + 1;
    std::vector<std::vector<float>> rows(static_cast<size_t>(nMels_), std::vector<float>(count));
    // compute uses its own frame, power and band buffers instead of frame_, powerSpec_ and bands_,
    // but powerSpectrum still writes spectrum_.
    AlignedFloats frame(RealFFT::allocate(static_cast<size_t>(nFFT_)));
    AlignedFloats power(RealFFT::allocate(static_cast<size_t>(bins)));
    std::vector<float> bands(static_cast<size_t>(nMels_));
    for (size_t t = 0; t < count; ++t) {
        std::fill_n(frame.get(), nFFT_, 0.0f);
        for (int64_t k = 0; k < winLength_; ++k) {
            const int64_t index = static_cast<int64_t>(t) * hopLength_ + k;
            // The window starts at the first element of the frame rather than centred, and samples
            // past the end of the audio stay zero.
            if (index < length) frame[static_cast<size_t>(k)] = audio[static_cast<size_t>(index)] * hannWindow_[static_cast<size_t>(k)];
        }
        powerSpectrum(frame.get(), power.get());
        applyFilterbank(power.get(), bands.data());
        for (size_t b = 0; b < bands.size(); ++b) rows[b][t] = logValue(bands[b]);
    }
    return {{std::move(rows)}, static_cast<int>(count)};
}

}  // namespace vocalith
