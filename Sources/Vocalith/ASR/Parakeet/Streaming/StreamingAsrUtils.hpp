#pragma once

#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

#include "Platform/Audio/PCMBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// Chores the chunked streaming recognizers share: queueing converted audio, forgetting a
// stream (also as a cleanup begins), flushing the last partial chunk and turning token ids
// into text.
struct StreamingAsrUtils {
    StreamingAsrUtils() = delete;

    using ChunkProcessor = std::function<void(std::span<const float> chunk)>;

    // Converts the buffer to 16 kHz mono and appends it; on a conversion error `audioBuffer`
    // is unchanged and the error propagates.
    static void appendAudio(const audio::PCMBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);

    // Resets the recognizer as its cleanup begins. Releasing the models afterwards is what
    // matters, so a failed reset (of a decoder state) is passed over.
    static void resetIgnoringFailure(StreamingAsrManager& recognizer) noexcept;

    // Empties the queued samples and the tokens and sets the chunk counter to 0.
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                                 int64_t& processedChunks);

    // Processes what is queued as one chunk, zero-padded to `chunkSamples`, then empties the
    // queue (samples past the first chunk are dropped). Returns false, doing nothing, when the
    // queue is empty. When `processChunk` throws, the queue keeps its padded samples.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, size_t chunkSamples,
                                      const ChunkProcessor& processChunk);

    // The tokenizer's text of the ids.
    static std::string decodeTokens(std::span<const int64_t> ids, const Tokenizer& tokenizer);
};

}  // namespace vocalith
