#pragma once

#include "Vocalith/Shared/RealFFT.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vocalith {

// The shared log-mel front end: Hann window, optional pre-emphasis, centre padding, a forward
// unscaled DFT of nFFT points, power spectrum, Slaney mel filter bank with Slaney area
// normalisation, and a floored natural logarithm. No dither, no normalisation. Set-up, window,
// filter bank and scratch are made once; an instance is not safe for concurrent calls.
class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct Result {
        std::vector<float> mel;
        int melLength = 0;  // frames computed
        int numFrames = 0;  // frames laid out: melLength made up to a multiple of padTo
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // [1][nMels][frames]
        int melLength = 0;
    };

    AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, float preemph, int padTo,
                        float logFloor, LogFloorMode logFloorMode, bool windowPeriodic);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    int nFFT() const { return nFFT_; }
    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }

    // Plain form: no padding, no pre-emphasis, window at the start of each frame.
    NestedResult compute(std::span<const float> audio) const;
    // Mel-major: band b of frame t at b × numFrames + t. Centre-padded.
    Result computeFlat(std::span<const float> audio, float lastAudioSample);
    // Frame-major: band b of frame t at t × nMels + b. `trailingSilence` zero samples follow the
    // audio as part of it, so a caller need not copy a recording to make it up with silence.
    Result computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                 PaddingMode paddingMode = PaddingMode::center,
                                 std::optional<int> expectedFrameCount = std::nullopt, int64_t trailingSilence = 0);

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

private:
    using AlignedFloats = RealFFT::Buffer;

    // Fills `padded_` with the audio and `trailingSilence` zeros, pre-emphasised when asked,
    // between `pad` zeros each side.
    void padSignal(std::span<const float> audio, float lastAudioSample, int pad, int64_t trailingSilence = 0);
    // Windows frame t of the padded signal, transforms it and leaves its log-mel bands in `bands_`.
    void frameBands(int t);
    void powerSpectrum(const float* frame, float* power) const;
    // The filter-bank matrix times the power spectrum, row by row over each band's support.
    void applyFilterbank(const float* power, float* bands) const;
    float logValue(float energy) const;

    int sampleRate_, nFFT_, hopLength_, winLength_;
    float fMin_ = 0, fMax_;
    float preemph_, logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0;
    int nMels_, padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    std::vector<std::pair<int, int>> bandRanges_;
    std::unique_ptr<RealFFT> fft_;  // absent for a size that cannot be transformed
    // Scratch: the windowed frame, the transform's nFFT/2 + 1 complex bins, the power spectrum,
    // the bands of one frame and the padded signal (kept between calls, so only growth allocates).
    AlignedFloats frame_, spectrum_, powerSpec_;
    std::vector<float> bands_;
    std::vector<float> padded_;
};

}  // namespace vocalith
