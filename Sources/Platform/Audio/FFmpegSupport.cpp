/*
 * Turns FFmpeg status codes into text and applies FFmpeg's global settings once.
 */
#include "Platform/Audio/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstddef>
#include <mutex>

namespace audio {

std::string ffmpegErrorText(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // av_strerror fails for codes it does not know; the number is shown instead.
    if (av_strerror(status, text, sizeof text) < 0) return "error " + std::to_string(status);
    return text;
}

void configureFFmpeg() {
    constexpr std::size_t kLargestAllocation = std::size_t{128} << 20;
    static std::once_flag once;
    // call_once keeps concurrent first opens from applying the global settings twice.
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(kLargestAllocation);
    });
}

}  // namespace audio
