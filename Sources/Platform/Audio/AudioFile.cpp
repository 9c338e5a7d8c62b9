/*
 * Opens a local file through FFmpeg, decodes its best audio stream and queues the samples as
 * planar float in a FIFO, from which read hands out as many frames as asked. The constructor runs
 * Decoder::open, then takes the stated length, the byte size and the bits per frame that
 * lengthMismatch and checkedLength compare. read calls fill, which repeats step until the FIFO
 * holds enough or the decoder is done. step receives a frame if one is ready, else reads and sends
 * a packet, else flushes the decoder. queueFrame copies each frame, converting it first when its
 * sample format is not planar float.
 */
#include "Platform/Audio/AudioFile.hpp"

#include "Platform/Audio/FFmpegSupport.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace audio {

// The message joins a prefix chosen by the case, the path and the reason; the case, path and
// reason are also kept apart for plainText.
AudioFileError::AudioFileError(Case errorCase, const std::filesystem::path& path, std::string reason)
    : vocalith::Error((errorCase == Case::openFailed ? "Cannot open audio file " : "Cannot decode audio file ") +
                      path.string() + ": " + reason),
      case_(errorCase), path_(path.string()), reason_(std::move(reason)) {}

std::string AudioFileError::plainText() const {
    return caseWithString(case_ == Case::openFailed ? "openFailed" : "readFailed", path_ + ": " + reason_);
}

// The demuxer, decoder and the queue of decoded planar float frames not yet handed out.
struct AudioFile::Decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* toPlanarFloat = nullptr;
    // The sample format toPlanarFloat was built for; -1 while none has been built.
    int toPlanarFloatInput = -1;
    AVAudioFifo* fifo = nullptr;
    // Conversion output planes in one block pointed to by scratch[0], regrown only when a frame is
    // longer than scratchFrames.
    uint8_t** scratch = nullptr;
    int scratchFrames = 0;
    int streamIndex = -1;
    int channels = 0;
    int sampleRate = 0;
    // Set once the null packet has been sent at the container's end; from then on only frames
    // already inside the decoder remain.
    bool flushSent = false;
    // Set by fill when step reports the end, so no further decoding is tried.
    bool finished = false;

    ~Decoder() {
        // The sample block hangs off scratch[0] and must go before the pointer array that holds
        // it.
        if (scratch) av_freep(&scratch[0]);
        av_freep(&scratch);
        av_audio_fifo_free(fifo);
        swr_free(&toPlanarFloat);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    void open(const std::filesystem::path& path);
    void fill(int wanted, const std::filesystem::path& path);
    void queueFrame(const std::filesystem::path& path);
    // One step of the decoder: true when it made progress, false at the end of the audio.
    bool step(const std::filesystem::path& path);
};

namespace {
[[noreturn]] void fail(AudioFileError::Case errorCase, const std::filesystem::path& path, std::string reason) {
    throw AudioFileError(errorCase, path, std::move(reason));
}

std::string secondsText(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}
}  // namespace

void AudioFile::Decoder::open(const std::filesystem::path& path) {
    using Case = AudioFileError::Case;
    // The process-wide limits must be in place before the first demuxer allocates anything.
    configureFFmpeg();
    // Only the local file itself: no other protocol may be reached through a name or a playlist.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The explicit file: prefix keeps a path containing a colon from being taken as another
    // protocol's name.
    const std::string url = "file:" + path.string();
    int status = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) fail(Case::openFailed, path, ffmpegErrorText(status));
    if ((status = avformat_find_stream_info(format, nullptr)) < 0) {
        fail(Case::openFailed, path, ffmpegErrorText(status));
    }
    const AVCodec* decoderCodec = nullptr;
    streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoderCodec, 0);
    if (streamIndex < 0 || decoderCodec == nullptr) fail(Case::openFailed, path, "no decodable audio stream");
    codec = avcodec_alloc_context3(decoderCodec);
    if (codec == nullptr) fail(Case::openFailed, path, "out of memory");
    if ((status = avcodec_parameters_to_context(codec, format->streams[streamIndex]->codecpar)) < 0 ||
        (status = avcodec_open2(codec, decoderCodec, nullptr)) < 0) {
        fail(Case::openFailed, path, ffmpegErrorText(status));
    }
    channels = codec->ch_layout.nb_channels;
    sampleRate = codec->sample_rate;
    // A rate this low or high is no recording but a crafted header: at 2 Hz a few kilobytes would
    // convert to gigabytes of 16 kHz samples, and readers size their buffers by the rate.
    if (sampleRate < minimumSampleRate) {
        fail(Case::openFailed, path,
             "a sample rate of " + std::to_string(sampleRate) + " Hz is below 1 kHz: not audio");
    }
    if (sampleRate > maximumSampleRate) {
        fail(Case::openFailed, path,
             "a sample rate of " + std::to_string(sampleRate) + " Hz is above 1 MHz: not audio");
    }
    // A negative channel count becomes 0, which standard refuses, as it refuses more than 64
    // channels.
    if (!AudioFormat::standard(sampleRate, static_cast<uint32_t>(std::max(channels, 0)))) {
        fail(Case::openFailed, path, "unsupported audio layout");
    }
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    // Room for 32,768 frames at first; writes enlarge the FIFO as needed.
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 1 << 15);
    if (!packet || !frame || !fifo) fail(Case::openFailed, path, "out of memory");
}

// Appends the decoded frame to the queue as planar float samples.
void AudioFile::Decoder::queueFrame(const std::filesystem::path& path) {
    using Case = AudioFileError::Case;
    // The FIFO and the processing format were fixed from the values found at open, so a frame that
    // differs is refused rather than mixed in.
    if (frame->ch_layout.nb_channels != channels || frame->sample_rate != sampleRate) {
        fail(Case::readFailed, path, "the audio format changes within the stream");
    }
    const int frames = frame->nb_samples;
    // Already planar float: the frame's planes go straight into the FIFO.
    if (frame->format == AV_SAMPLE_FMT_FLTP) {
        if (av_audio_fifo_write(fifo, reinterpret_cast<void**>(frame->extended_data), frames) < frames) {
            fail(Case::readFailed, path, "out of memory");
        }
        return;
    }
    // The converter is rebuilt only when a frame's sample format differs from the last one; input
    // and output rates are equal, so it changes only the sample type and layout.
    if (toPlanarFloat == nullptr || toPlanarFloatInput != frame->format) {
        swr_free(&toPlanarFloat);
        const int status = swr_alloc_set_opts2(&toPlanarFloat, &frame->ch_layout, AV_SAMPLE_FMT_FLTP, sampleRate,
                                               &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                               sampleRate, 0, nullptr);
        if (status < 0 || swr_init(toPlanarFloat) < 0) fail(Case::readFailed, path, "unsupported sample format");
        toPlanarFloatInput = frame->format;
    }
    if (frames > scratchFrames) {
        if (scratch) av_freep(&scratch[0]);
        av_freep(&scratch);
        if (av_samples_alloc_array_and_samples(&scratch, nullptr, channels, frames, AV_SAMPLE_FMT_FLTP, 0) < 0) {
            fail(Case::readFailed, path, "out of memory");
        }
        scratchFrames = frames;
    }
    // With equal rates in and out, one call yields at most `frames` frames, which scratch has room
    // for.
    const int converted = swr_convert(toPlanarFloat, scratch, frames,
                                      const_cast<const uint8_t**>(frame->extended_data), frames);
    if (converted < 0) fail(Case::readFailed, path, ffmpegErrorText(converted));
    if (av_audio_fifo_write(fifo, reinterpret_cast<void**>(scratch), converted) < converted) {
        fail(Case::readFailed, path, "out of memory");
    }
}

bool AudioFile::Decoder::step(const std::filesystem::path& path) {
    using Case = AudioFileError::Case;
    // Frames the decoder already holds are drained before another packet is read.
    int status = avcodec_receive_frame(codec, frame);
    if (status == 0) {
        queueFrame(path);
        av_frame_unref(frame);
        return true;
    }
    // The decoder reports its end only after the flush packet has been drained.
    if (status == AVERROR_EOF) return false;
    if (status != AVERROR(EAGAIN)) fail(Case::readFailed, path, ffmpegErrorText(status));
    // After the flush no packet is read; an EAGAIN then ends decoding too.
    if (flushSent) return false;
    status = av_read_frame(format, packet);
    if (status == AVERROR_EOF) {
        // A null packet asks the decoder for the frames it still buffers; returning true lets the
        // next step receive them.
        flushSent = true;
        avcodec_send_packet(codec, nullptr);
        return true;
    }
    if (status < 0) fail(Case::readFailed, path, ffmpegErrorText(status));
    // Packets of other streams are dropped unsent, and status keeps the read's nonnegative value.
    if (packet->stream_index == streamIndex) status = avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    if (status < 0 && status != AVERROR(EAGAIN)) fail(Case::readFailed, path, ffmpegErrorText(status));
    return true;
}

void AudioFile::Decoder::fill(int wanted, const std::filesystem::path& path) {
    while (!finished && av_audio_fifo_size(fifo) < wanted) finished = !step(path);
}

AudioFile::AudioFile(const std::filesystem::path& path)
    : path_(path), decoder_(std::make_unique<Decoder>()),
      processingFormat_(*AudioFormat::standard(1, 1)) {
    decoder_->open(path);
    // open has already checked this rate and channel count with standard, so the optional holds a
    // value.
    processingFormat_ = *AudioFormat::standard(decoder_->sampleRate, static_cast<uint32_t>(decoder_->channels));
    const AVStream* stream = decoder_->format->streams[decoder_->streamIndex];
    double seconds = 0;
    // The stream's duration in its time base is preferred, then the container's in AV_TIME_BASE
    // units; with neither the length stays 0. Example: 441,000 ticks at 1/44,100 is 10 s, so
    // 441,000 frames at 44.1 kHz.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else if (decoder_->format->duration != AV_NOPTS_VALUE && decoder_->format->duration > 0) {
        seconds = static_cast<double>(decoder_->format->duration) / AV_TIME_BASE;
    }
    length_ = static_cast<int64_t>(std::llround(seconds * decoder_->sampleRate));
    // Negative when the size is unknown, which turns both length checks off.
    bytesHeld_ = avio_size(decoder_->format->pb);
    // av_get_bits_per_sample gives 0 for codecs without a fixed sample width, so compressed
    // streams get 0 here and the checks skip them; 16-bit stereo PCM gives 32.
    bitsPerFrame_ = av_get_bits_per_sample(decoder_->codec->codec_id) * decoder_->channels;
}

std::optional<std::string> AudioFile::lengthMismatch() const {
    if (bitsPerFrame_ <= 0 || bytesHeld_ < 0) return std::nullopt;
    // The most frames the bytes could hold, header bytes counted as audio: 1,000,000 bytes at 32
    // bits per frame hold 250,000 frames.
    const int64_t held = bytesHeld_ * 8 / bitsPerFrame_;
    if (length_ <= held) return std::nullopt;
    const double rate = processingFormat_.sampleRate();
    return "the header of " + path_.string() + " claims " + secondsText(static_cast<double>(length_) / rate) +
           " of audio, but its " + std::to_string(bytesHeld_) + " bytes hold at most " +
           secondsText(static_cast<double>(held) / rate);
}

std::optional<int64_t> AudioFile::checkedLength() const {
    if (bitsPerFrame_ <= 0 || bytesHeld_ < 0 || lengthMismatch()) return std::nullopt;
    return length_;
}

AudioFile::~AudioFile() = default;

void AudioFile::read(PCMBuffer& buffer, uint32_t frames) {
    // The FIFO read fills planar float planes by channel count, so a buffer in another format
    // would be misread.
    if (buffer.format() != processingFormat_) {
        throw std::invalid_argument("AudioFile::read needs a buffer in the processing format");
    }
    // Capped by the buffer's capacity and by 2^30 so the count fits the FIFO's int arguments.
    const int wanted = static_cast<int>(std::min({frames, buffer.frameCapacity(), uint32_t{1} << 30}));
    decoder_->fill(wanted, path_);
    // At the end the FIFO may hold fewer than wanted; delivering 0 tells the caller the audio is
    // over.
    const int available = std::min(wanted, av_audio_fifo_size(decoder_->fifo));
    const int delivered = available > 0
        ? av_audio_fifo_read(decoder_->fifo, const_cast<void**>(reinterpret_cast<void* const*>(buffer.floatChannelData())), available)
        : 0;
    buffer.setFrameLength(static_cast<uint32_t>(std::max(delivered, 0)));
    framePosition_ += buffer.frameLength();
}

}  // namespace audio
