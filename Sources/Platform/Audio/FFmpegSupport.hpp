#pragma once

#include <string>

namespace audio {

// FFmpeg's text for one of its negative status codes.
std::string ffmpegErrorText(int status);

// Sets FFmpeg's process-wide settings once, before its first use: its own console log stays
// quiet (its failures reach callers as errors with messages), and no single allocation may pass
// 128 MB. Containers state sizes a demuxer allocates and clears before it reads them (a 100-byte
// WAV whose metadata chunk claimed 805 MB had all of it allocated); nothing a decoder of audio
// keeps comes near that size, cover pictures and index tables included.
void configureFFmpeg();

}  // namespace audio
