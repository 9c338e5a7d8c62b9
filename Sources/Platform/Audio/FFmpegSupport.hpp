#pragma once

#include <string>

namespace audio {

// FFmpeg's text for one of its negative status codes.
std::string ffmpegErrorText(int status);

// Keeps FFmpeg's own console log quiet: its failures reach callers as errors with messages.
void silenceFFmpegLog();

}  // namespace audio
