/*
 * Turns a mono sample buffer into a normalised log-mel spectrogram, band-major with one column per
 * hop. The constructor validates the sizes once and builds the window, the triangular filterbank
 * and each band's span of non-zero bins. compute then pads the signal and gets each frame's power
 * spectrum from powerSpectrum. It weights that spectrum by the bands and writes ln(eps + energy)
 * normalised by mean and std. The transform object is shared, so compute holds fftMutex_ while
 * frames pass through it, and each call keeps its own scratch buffers.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MelExtractor.hpp"

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vocalith {

namespace {

// This runs as the initializer of nFFT_, which is declared first. Bad sizes therefore throw before
// the window, the filterbank or the transform is built. A window of at least 1 that fits the FFT
// also means nFFT is at least 1.
int checkedFFTSize(int nFFT, int winLength, int hopLength, int nMels) {
    if (winLength < 1 || winLength > nFFT) {
        throw std::invalid_argument("mel window of " + std::to_string(winLength) + " samples does not fit an FFT of " + std::to_string(nFFT));
    }
    if (hopLength < 1) throw std::invalid_argument("mel hop must be at least 1, got " + std::to_string(hopLength));
    if (nMels < 1) throw std::invalid_argument("mel band count must be at least 1, got " + std::to_string(nMels));
    return nFFT;
}

// This is the HTK mel scale. 700 Hz maps to 2595 * log10(2), about 781 mel, and melToHz is its
// inverse.
float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                                             float std, float logEpsilon)
    : nFFT_(checkedFFTSize(nFFT, winLength, hopLength, nMels)),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      nFreqBins_(nFFT / 2 + 1),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      window_(hannWindowPadded(winLength, nFFT)),
      melFilterbankFlat_(htkMelFilterbank(nMels, nFFT, filterSampleRate, 0.0f, static_cast<float>(filterSampleRate) * 0.5f)),
      fft_(nFFT) {
    for (int m = 0; m < nMels_; ++m) {
        const auto row = melFilterbankFlat_.begin() + static_cast<std::ptrdiff_t>(m) * nFreqBins_;
        const auto end = row + nFreqBins_;
        const auto first = std::find_if(row, end, [](float w) { return w != 0.0f; });
        // The search runs backward from the row end down to the first non-zero weight, and base()
        // turns the found element into one past it. Weights [0, 0, 0.5, 1, 0.3, 0] give the range
        // [2, 5).
        const auto last = std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(first), [](float w) { return w != 0.0f; }).base();
        // For a band with no non-zero weight, first is the row end. The range is then empty, and
        // compute adds nothing for that band.
        bandRanges_.emplace_back(static_cast<int>(first - row), static_cast<int>(std::max(first, last) - row));
    }
}

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength, StyleTTS2Constants::melHopLength,
                            StyleTTS2Constants::melNMels, StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, int pad) {
    if (pad <= 0) return {x.begin(), x.end()};
    const auto p = static_cast<size_t>(pad);
    // An empty signal has nothing to mirror, so the padding is zeros.
    if (x.empty()) return std::vector<float>(2 * p, 0.0f);
    const size_t n = x.size();
    std::vector<float> out(n + 2 * p);
    // The left mirror skips the edge sample. x = [a, b, c, d] with pad 2 gets [c, b] before the
    // signal and [c, b] after it. When the pad reaches past the signal, the index clamps to n - 1
    // here and to 0 on the right.
    for (size_t k = 0; k < p; ++k) out[k] = x[std::min(p - k, n - 1)];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(p));
    for (size_t k = 0; k < p; ++k) {
        const auto index = static_cast<int64_t>(n) - 2 - static_cast<int64_t>(k);
        out[p + n + k] = x[static_cast<size_t>(std::max<int64_t>(index, 0))];
    }
    return out;
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<size_t>(nFFT), 0.0f);
    // This centres the window. With nFFT 8 and winLength 4 the offset is 2, so slots 2-5 hold 0,
    // 0.5, 1, 0.5 and the rest hold 0.
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        // 6.283185 is 2 pi. Dividing by winLength rather than winLength - 1 gives the periodic
        // window, which ends at 0.5 instead of returning to 0.
        window[static_cast<size_t>(offset + i)] = (1.0f - std::cos(static_cast<float>(i) * 6.283185f / static_cast<float>(winLength))) * 0.5f;
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    const float step = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> hz(static_cast<size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i) {
        // These are nMels + 2 edges evenly spaced in mel from fMin to fMax, converted back to Hz.
        // Band m rises from edge m to edge m + 1 and falls to edge m + 2.
        hz[static_cast<size_t>(i)] = melToHz(melMin + (static_cast<float>(i) / static_cast<float>(nMels + 1)) * (melMax - melMin));
    }
    std::vector<float> bank(static_cast<size_t>(nMels) * static_cast<size_t>(bins), 0.0f);
    for (int m = 0; m < nMels; ++m) {
        const float left = hz[static_cast<size_t>(m)];
        const float centre = hz[static_cast<size_t>(m) + 1];
        const float right = hz[static_cast<size_t>(m) + 2];
        for (int j = 0; j < bins; ++j) {
            // Bin j lies at j * sampleRate / nFFT Hz.
            const float f = static_cast<float>(j) * step;
            if (f < left || f > right) continue;
            float weight = 0.0f;
            if (f <= centre) {
                // A slope of zero width gives weight 0 instead of dividing by zero.
                weight = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
            } else {
                weight = right - centre > 0.0f ? (right - f) / (right - centre) : 0.0f;
            }
            bank[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(j)] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

void StyleTTS2MelExtractor::powerSpectrum(const float* samples, float* frame, float* spectrum, float* power) const {
    // This reads nFFT_ samples from `samples`; compute's frame count ensures they exist.
    for (int i = 0; i < nFFT_; ++i) frame[i] = samples[i] * window_[static_cast<size_t>(i)];
    fft_.forward(frame, spectrum);
    for (int j = 0; j < nFreqBins_; ++j) {
        // The spectrum comes back as interleaved real and imaginary pairs, one pair per bin, for 2
        // * nFreqBins_ floats.
        const float re = spectrum[2 * j];
        const float im = spectrum[2 * j + 1];
        power[j] = re * re + im * im;
    }
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    // Half an FFT of padding on each side centres frame t on sample t * hop of the unpadded
    // signal.
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    // This is reached only for an odd nFFT with empty audio, where the padding is nFFT - 1 zeros.
    // It returns 0 frames and no values. With an even nFFT, empty audio yields one frame of
    // normalised ln(eps).
    if (padded.size() < static_cast<size_t>(nFFT_)) return {};
    // This counts the frames whose whole window fits. A padded length of 2600 with nFFT 2048 and
    // hop 300 gives (2600 - 2048) / 300 + 1 = 2 frames.
    const int frames = static_cast<int>((padded.size() - static_cast<size_t>(nFFT_)) / static_cast<size_t>(hopLength_)) + 1;
    Mel mel{std::vector<float>(static_cast<size_t>(nMels_) * static_cast<size_t>(frames)), frames};
    const RealFFT::Buffer frame = RealFFT::allocate(static_cast<size_t>(nFFT_));
    const RealFFT::Buffer spectrum = RealFFT::allocate(2 * static_cast<size_t>(nFreqBins_));
    std::vector<float> power(static_cast<size_t>(nFreqBins_));
    // Only the transform loop runs under the lock; the padding and buffer allocation above can run
    // concurrently.
    const std::lock_guard lock(fftMutex_);
    for (int t = 0; t < frames; ++t) {
        powerSpectrum(padded.data() + static_cast<size_t>(t) * static_cast<size_t>(hopLength_), frame.get(), spectrum.get(), power.data());
        for (int m = 0; m < nMels_; ++m) {
            const float* row = melFilterbankFlat_.data() + static_cast<size_t>(m) * static_cast<size_t>(nFreqBins_);
            float energy = 0.0f;
            // Bins outside the band's range have zero weight, so summing only the range gives the
            // same energy with fewer products.
            for (int j = bandRanges_[static_cast<size_t>(m)].first; j < bandRanges_[static_cast<size_t>(m)].second; ++j) energy += row[j] * power[static_cast<size_t>(j)];
            // logEps_ keeps a silent band away from ln(0).
            mel.values[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(t)] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return mel;
}

}  // namespace vocalith
