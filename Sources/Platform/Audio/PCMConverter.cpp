/*
 * Drives libswresample to change sample type, layout, channel count and rate. It pulls input
 * blocks through a callback and hands converted frames out through a FIFO. configure sets up the
 * context lazily on the first convert and again after any settings change. feed pushes input, or a
 * flush, through the resampler into a scratch array and then into the FIFO. convert drains the
 * FIFO into the caller's buffer before asking for more input, and inputEnded_ and flushed_ make
 * the end of the stream sticky across calls.
 */
#include "Platform/Audio/PCMConverter.hpp"

#include "Platform/Audio/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace audio {

namespace {

AVSampleFormat sampleFormat(const AudioFormat& format) {
    const bool planar = !format.isInterleaved();
    // Any format other than 32-bit float maps to the 16-bit sample formats.
    if (format.commonFormat() == CommonFormat::pcmFormatFloat32) return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
}

int wholeRate(double rate) { return static_cast<int>(std::lround(rate)); }

// Plane pointers travel in a fixed array of this many entries; entries past the buffer's plane
// count stay null.
constexpr size_t maximumPlanes = 64;
// The most input frames handed to one swr_convert call.
constexpr uint32_t feedSlice = 8192;
using Planes = std::array<uint8_t*, maximumPlanes>;

// The planes of `buffer` starting `frameOffset` frames in.
Planes planesOf(const PCMBuffer& buffer, uint32_t frameOffset) {
    Planes planes{};
    const AudioFormat& format = buffer.format();
    // This is the byte step per frame within one plane: 8 for interleaved stereo float, 4 for each
    // plane of planar float.
    const size_t frameBytes =
        size_t{format.bytesPerSample()} * (format.isInterleaved() ? format.channelCount() : 1);
    for (uint32_t plane = 0; plane < buffer.planeCount(); ++plane) {
        // The const_cast lets one helper serve both output planes, which the FIFO writes, and
        // input planes, which the resampler only reads.
        planes[plane] = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(buffer.planeBytes(plane))) +
                        frameOffset * frameBytes;
    }
    return planes;
}

// A fresh resampler context for the two formats, not yet initialised.
SwrContext* allocateContext(const AudioFormat& inputFormat, const AudioFormat& outputFormat) {
    AVChannelLayout inputLayout, outputLayout;
    // Each side gets the library's default layout for its channel count.
    av_channel_layout_default(&inputLayout, static_cast<int>(inputFormat.channelCount()));
    av_channel_layout_default(&outputLayout, static_cast<int>(outputFormat.channelCount()));
    SwrContext* context = nullptr;
    const int status = swr_alloc_set_opts2(&context, &outputLayout, sampleFormat(outputFormat),
                                           wholeRate(outputFormat.sampleRate()), &inputLayout,
                                           sampleFormat(inputFormat), wholeRate(inputFormat.sampleRate()), 0, nullptr);
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_uninit(&outputLayout);
    // A failed setup frees the context and leaves it null, which the callers test for.
    if (status < 0) swr_free(&context);
    return context;
}

}  // namespace

std::unique_ptr<PCMConverter> PCMConverter::make(const AudioFormat& inputFormat, const AudioFormat& outputFormat) {
    // Rates that round below 1 are refused before anything is allocated.
    if (wholeRate(inputFormat.sampleRate()) < 1 || wholeRate(outputFormat.sampleRate()) < 1) return nullptr;
    SwrContext* context = allocateContext(inputFormat, outputFormat);
    if (context == nullptr) return nullptr;
    // The context is not yet initialised; swr_init runs in configure on the first convert.
    return std::unique_ptr<PCMConverter>(new PCMConverter(inputFormat, outputFormat, context));
}

PCMConverter::PCMConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, SwrContext* context)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), context_(context) {}

PCMConverter::~PCMConverter() {
    // The sample planes share one allocation starting at scratch_[0], separate from the pointer
    // array, so both are freed.
    if (scratch_) av_freep(&scratch_[0]);
    av_freep(&scratch_);
    av_audio_fifo_free(pending_);
    swr_free(&context_);
}

void PCMConverter::setSampleRateConverterAlgorithm(Algorithm algorithm) {
    algorithm_ = algorithm;
    // Clearing configured_ makes the next convert rebuild the context with the new setting.
    configured_ = false;
}

void PCMConverter::setSampleRateConverterQuality(int quality) {
    // Out-of-range values are pinned, so 200 becomes 127 and -5 becomes 0.
    quality_ = std::clamp(quality, 0, 127);
    configured_ = false;
}

// Initialises the resampler with the current settings. A context is never initialised twice:
// switching resampling engines on a live context frees the old engine's state with the new
// engine's code.
bool PCMConverter::configure() {
    // A context that was already initialised is replaced by a fresh one. The pending FIFO is kept,
    // so frames already queued survive.
    if (initialised_) {
        swr_free(&context_);
        context_ = allocateContext(inputFormat_, outputFormat_);
        if (context_ == nullptr) return false;
    }
    initialised_ = true;
    if (pending_ == nullptr) {
        // The FIFO starts with room for 4096 frames and grows as frames are written.
        pending_ = av_audio_fifo_alloc(sampleFormat(outputFormat_), static_cast<int>(outputFormat_.channelCount()), 4096);
        if (pending_ == nullptr) return false;
    }
    if (algorithm_ == Algorithm::mastering) {
        av_opt_set_int(context_, "resampler", SWR_ENGINE_SOXR, 0);
        // soxr precision in bits: 16 (quick) up to 28 (its very-high-quality setting) at 127.
        av_opt_set_double(context_, "precision", 16.0 + 12.0 * quality_ / 127.0, 0);
    } else {
        av_opt_set_int(context_, "resampler", SWR_ENGINE_SWR, 0);
    }
    const int inputs = static_cast<int>(inputFormat_.channelCount());
    // Only the many-to-one case gets a matrix, with one row of equal weights; 4 inputs get 0.25
    // each. Other channel changes use the library's default mixing.
    if (outputFormat_.channelCount() == 1 && inputs > 1) {
        // One output channel: the plain mean of the input channels, whatever their positions.
        std::vector<double> matrix(static_cast<size_t>(inputs), 1.0 / inputs);
        if (swr_set_matrix(context_, matrix.data(), inputs) < 0) return false;
    }
    // A failed init leaves configured_ false, so the next convert retries with a rebuilt context.
    configured_ = swr_init(context_) >= 0;
    return configured_;
}

// Converts `frames` input frames (none, with `in` null, to flush) into the pending queue, giving
// the resampler all the room it could need so that it never holds output back.
bool PCMConverter::feed(const uint8_t** in, int frames, int& made, std::string& error) {
    // This is the library's upper bound on the output for these frames plus any delay it is
    // holding.
    const int room = swr_get_out_samples(context_, frames);
    if (room < 0) {
        error = ffmpegErrorText(room);
        return false;
    }
    // The scratch array only grows. Its old contents can be dropped because each feed moves
    // everything it makes into the FIFO.
    if (room + 1 > scratchFrames_) {
        if (scratch_) av_freep(&scratch_[0]);
        av_freep(&scratch_);
        const int channels = static_cast<int>(outputFormat_.channelCount());
        if (av_samples_alloc_array_and_samples(&scratch_, nullptr, channels, room + 1, sampleFormat(outputFormat_), 0) < 0) {
            error = "out of memory";
            return false;
        }
        scratchFrames_ = room + 1;
    }
    // When `in` is null and frames is 0, this drains the resampler's buffered tail.
    made = swr_convert(context_, scratch_, scratchFrames_, in, frames);
    if (made < 0) {
        error = ffmpegErrorText(made);
        return false;
    }
    // A short write to the FIFO is reported as out of memory.
    if (made > 0 && av_audio_fifo_write(pending_, reinterpret_cast<void**>(scratch_), made) < made) {
        error = "out of memory";
        return false;
    }
    return true;
}

PCMConverter::OutputStatus PCMConverter::convert(PCMBuffer& output, std::string& error, const InputBlock& input) {
    // The length is reset first, so every error return leaves the buffer showing no frames.
    output.setFrameLength(0);
    if (output.format() != outputFormat_) {
        error = "output buffer is not in the converter's output format";
        return OutputStatus::error;
    }
    if (!configured_ && !configure()) {
        error = "the resampler cannot be set up";
        return OutputStatus::error;
    }
    const uint32_t capacity = output.frameCapacity();
    uint32_t produced = 0;
    for (;;) {
        // Frames left from an earlier call go out before any new input is pulled. For example,
        // with a capacity of 1024 and 1500 frames queued, 1024 are taken and 476 wait for the next
        // call.
        const int queued = std::min<int>(av_audio_fifo_size(pending_), static_cast<int>(capacity - produced));
        if (queued > 0) {
            Planes out = planesOf(output, produced);
            produced += static_cast<uint32_t>(av_audio_fifo_read(pending_, reinterpret_cast<void**>(out.data()), queued));
        }
        // The loop ends when the output is full, or after a flush that produced nothing once the
        // final drain above has run.
        if (produced == capacity || flushed_) break;
        int made = 0;
        if (!inputEnded_) {
            InputStatus status = InputStatus::endOfStream;
            // The callback is asked for frames with the remaining room as its hint.
            const PCMBuffer* block = input(capacity - produced, status);
            if (status == InputStatus::haveData && block != nullptr) {
                if (block->format() != inputFormat_) {
                    error = "input buffer is not in the converter's input format";
                    return OutputStatus::error;
                }
                // Fed in slices: the resampler's working buffers grow with the size of one call.
                for (uint32_t first = 0; first < block->frameLength(); first += feedSlice) {
                    Planes in = planesOf(*block, first);
                    const auto frames = static_cast<int>(std::min(feedSlice, block->frameLength() - first));
                    if (!feed(const_cast<const uint8_t**>(in.data()), frames, made, error)) return OutputStatus::error;
                }
                // The loop returns to the top so the new output is drained before more input is
                // requested.
                continue;
            }
            if (status == InputStatus::noDataNow) {
                output.setFrameLength(produced);
                // A partial buffer is returned as data. An empty one reports inputRanDry, and the
                // converter's state carries over to the next call.
                return produced > 0 ? OutputStatus::haveData : OutputStatus::inputRanDry;
            }
            // Any other outcome ends the input for good. Because the status starts as endOfStream,
            // this includes a haveData reply with a null block and a callback that never sets the
            // status.
            inputEnded_ = true;
        }
        if (!feed(nullptr, 0, made, error)) return OutputStatus::error;
        // Flushes repeat on each pass until one yields no frames.
        flushed_ = made == 0;
    }
    output.setFrameLength(produced);
    // The call that hands out the last frames returns haveData, and only the following call
    // returns endOfStream.
    return flushed_ && produced == 0 ? OutputStatus::endOfStream : OutputStatus::haveData;
}

}  // namespace audio
