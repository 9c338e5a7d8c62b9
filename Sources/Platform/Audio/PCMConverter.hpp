#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct AVAudioFifo;
struct SwrContext;

namespace audio {

// Converts PCM audio from one format to another (sample type, layout, channel count and rate)
// with libswresample, pulling its input through a callback. Several channels become one as
// their mean; the mastering algorithm resamples with the soxr engine.
class PCMConverter {
public:
    enum class Algorithm { normal, mastering };
    enum class InputStatus { haveData, noDataNow, endOfStream };
    enum class OutputStatus { haveData, inputRanDry, endOfStream, error };
    // Asked for input when the converter needs more (the frame count is a hint); returns the
    // buffer whose valid frames are all taken, and says through `status` whether there was any.
    using InputBlock = std::function<const PCMBuffer*(uint32_t frameCount, InputStatus& status)>;

    // Null when no conversion between the two formats can be set up; a resampler that the
    // library refuses later shows as an `error` of the first conversion call.
    static std::unique_ptr<PCMConverter> make(const AudioFormat& inputFormat, const AudioFormat& outputFormat);
    ~PCMConverter();
    PCMConverter(const PCMConverter&) = delete;
    PCMConverter& operator=(const PCMConverter&) = delete;

    const AudioFormat& inputFormat() const { return inputFormat_; }
    const AudioFormat& outputFormat() const { return outputFormat_; }
    // Resampling settings; take effect before the first conversion call.
    void setSampleRateConverterAlgorithm(Algorithm algorithm);
    // 0 (lowest) to 127 (highest); only the mastering algorithm uses it.
    void setSampleRateConverterQuality(int quality);

    // Fills `output` (in the output format) up to its capacity. Once the input block has
    // reported the end of its stream, later calls flush the resampler's tail and then report
    // `endOfStream`. On `error`, `error` holds the reason.
    OutputStatus convert(PCMBuffer& output, std::string& error, const InputBlock& input);

private:
    PCMConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, SwrContext* context);
    bool configure();
    bool feed(const uint8_t** in, int frames, int& made, std::string& error);

    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    SwrContext* context_;
    Algorithm algorithm_ = Algorithm::normal;
    int quality_ = 64;
    bool configured_ = false;
    bool initialised_ = false;
    bool inputEnded_ = false;
    bool flushed_ = false;
    // Converted frames not yet handed out, and the resampler's output scratch.
    AVAudioFifo* pending_ = nullptr;
    uint8_t** scratch_ = nullptr;
    int scratchFrames_ = 0;
};

}  // namespace audio
