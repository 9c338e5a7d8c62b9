/*
 * Cuts interleaved float frames into planar buffers of a fixed frame count, handing each full
 * buffer to deliver and the partial last one on flush.
 */
#include "Platform/Audio/PCMBlockAssembler.hpp"

#include <algorithm>

namespace audio {

PCMBlockAssembler::PCMBlockAssembler(AudioFormat format, uint32_t blockFrames, Deliver deliver)
    : format_(format), blockFrames_(blockFrames), deliver_(std::move(deliver)) {}

void PCMBlockAssembler::append(const float* interleaved, size_t frames) {
    const uint32_t channels = format_.channelCount();
    while (frames > 0) {
        // A block that cannot be made loses its audio, as a capture buffer that cannot be
        // copied does.
        if (!block_ && !(block_ = PCMBuffer::make(format_, blockFrames_))) return;
        const uint32_t filled = block_->frameLength();
        // Example: with 4,096-frame blocks, 4,000 filled and 500 arriving, 96 are taken here, the
        // block is delivered, and the next pass puts 404 into a new block.
        const auto take = static_cast<uint32_t>(std::min<size_t>(frames, blockFrames_ - filled));
        float* const* planes = block_->floatChannelData();
        for (uint32_t frame = 0; frame < take; ++frame) {
            for (uint32_t channel = 0; channel < channels; ++channel) {
                // Sample `channel` of interleaved frame `frame` sits at frame × channels +
                // channel.
                planes[channel][filled + frame] = interleaved[size_t{frame} * channels + channel];
            }
        }
        block_->setFrameLength(filled + take);
        interleaved += size_t{take} * channels;
        frames -= take;
        if (block_->frameLength() == blockFrames_) deliverBlock();
    }
}

void PCMBlockAssembler::flush() {
    if (block_ && block_->frameLength() > 0) deliverBlock();
}

void PCMBlockAssembler::deliverBlock() {
    // block_ is left empty, so the next append makes a fresh buffer and never writes into one
    // already handed on.
    PCMBufferPtr full = std::move(block_);
    block_.reset();
    deliver_(std::move(full));
}

}  // namespace audio
