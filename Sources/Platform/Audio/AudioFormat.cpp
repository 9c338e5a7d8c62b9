#include "Platform/Audio/AudioFormat.hpp"

#include <cmath>
#include <sstream>

namespace audio {

namespace {
// Beyond this no PCM layout of the platform is defined (8 is the usual surround maximum; we
// accept more, as files with many discrete channels exist).
constexpr uint32_t maximumChannels = 64;
}  // namespace

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate,
                                             uint32_t channelCount, bool interleaved) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0 ||
        channelCount > maximumChannels) {
        return std::nullopt;
    }
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, uint32_t channelCount) {
    return make(CommonFormat::pcmFormatFloat32, sampleRate, channelCount, false);
}

uint32_t AudioFormat::bytesPerSample() const {
    return commonFormat_ == CommonFormat::pcmFormatFloat32 ? 4 : 2;
}

std::string AudioFormat::description() const {
    const char* type = commonFormat_ == CommonFormat::pcmFormatFloat32 ? "Float32" : "Int16";
    std::ostringstream text;
    text << '<' << channelCount_ << " ch, " << sampleRate_ << " Hz, " << type << ", "
         << (interleaved_ ? "interleaved" : "deinterleaved") << '>';
    return text.str();
}

}  // namespace audio
