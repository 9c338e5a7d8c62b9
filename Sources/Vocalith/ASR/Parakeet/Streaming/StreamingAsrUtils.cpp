/*
 * Chores the chunked recognizers share. Each works only on buffers and counters the caller owns
 * and keeps no state of its own, so the calls may come in any order.
 */
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <exception>

namespace vocalith {

void StreamingAsrUtils::appendAudio(const audio::PCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    const std::vector<float> converted = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), converted.begin(), converted.end());
}

void StreamingAsrUtils::resetIgnoringFailure(StreamingAsrManager& recognizer) noexcept {
    try {
        recognizer.reset();
    } catch (const std::exception&) {
        // The models are released next whatever state the stream was left in.
    }
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                                         int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, size_t chunkSamples,
                                              const ChunkProcessor& processChunk) {
    if (audioBuffer.empty()) return false;
    // With chunkSamples 2560, a queue of 1000 samples gets 1560 zeros appended. A queue of 3000 is
    // left as it is, and only its first 2560 reach processChunk.
    if (audioBuffer.size() < chunkSamples) audioBuffer.resize(chunkSamples, 0.0f);
    processChunk(std::span<const float>(audioBuffer).first(chunkSamples));
    audioBuffer.clear();
    return true;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace vocalith
