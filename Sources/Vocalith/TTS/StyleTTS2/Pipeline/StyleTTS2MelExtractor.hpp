#pragma once

#include "Vocalith/Shared/RealFFT.hpp"

#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace vocalith {

// The reference recording (24 kHz mono) as the normalised log-mel spectrogram the reference
// encoder takes: reflect padding, a periodic Hann window centred in the FFT frame, the power
// spectrum of an unscaled DFT, an HTK triangular filterbank laid out on the axis of
// `filterSampleRate` without area normalisation, ln(eps + energy), then (x - mean) / std.
// Set up once; calls to `compute` take turns on the one transform.
class StyleTTS2MelExtractor {
public:
    struct Mel {
        std::vector<float> values;  // band-major: band m of frame t at m * frames + t
        int frames = 0;
    };

    // std::invalid_argument for sizes the transform cannot take, a window longer than the FFT,
    // a hop or band count below 1.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean, float std,
                          float logEpsilon);
    // The extractor of the engine's constants.
    StyleTTS2MelExtractor();

    Mel compute(std::span<const float> audio) const;

    int nFFT() const { return nFFT_; }
    int nFreqBins() const { return nFreqBins_; }
    int nMels() const { return nMels_; }
    const std::vector<float>& window() const { return window_; }
    // Band-major: band m, bin j at m * nFreqBins + j.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

    // Mirror padding that does not repeat the edge sample, indices clamped into the signal.
    static std::vector<float> reflectPad(std::span<const float> x, int pad);
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax);

private:
    // The windowed frame's power spectrum into `power`; `frame` and `spectrum` are scratch.
    void powerSpectrum(const float* samples, float* frame, float* spectrum, float* power) const;

    int nFFT_, winLength_, hopLength_, nMels_, nFreqBins_;
    float mean_, std_, logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    // Each band's first and one-past-last bin of non-zero weight.
    std::vector<std::pair<int, int>> bandRanges_;
    RealFFT fft_;
    mutable std::mutex fftMutex_;
};

}  // namespace vocalith
