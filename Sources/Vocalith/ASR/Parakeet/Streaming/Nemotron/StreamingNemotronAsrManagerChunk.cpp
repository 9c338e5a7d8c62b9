// The English recognizer's chunk pipeline: preprocessor, cache-aware encoder, greedy RNN-T decoding.

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronTensors.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

namespace vocalith {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

// Seconds per encoder frame.
constexpr double frameSeconds = 0.08;

}  // namespace

// Throws notInitialized when the models or any carried array is missing, as after cleanup.
// Otherwise it runs the preprocessor, then encode with the previous chunk's mel frames, then
// replaces the mel cache, then decodes.
void StreamingNemotronAsrManager::processChunk(std::span<const float> chunk, PendingPartials& partials) {
    if (!modelsLoaded() || !state_.cacheChannel || !state_.cacheTime || !state_.cacheLen || !state_.decoder.h ||
        !state_.decoder.c) {
        throw ASRError::notInitialized();
    }
    const MLMultiArrayPtr mel = NemotronTensors::preprocess(*models_.preprocessor, chunk);
    const MLMultiArrayPtr encoded = encode(*mel);
    // Must come after encode, which still reads the previous chunk's trailing frames; these become
    // the frames prepended to the next chunk.
    state_.melCache = NemotronTensors::trailingMelFrames(*mel, models_.config.preEncodeCache);
    const size_t tokensBefore = accumulatedTokenIds_.size();
    // Since C++17 the right operand of += is evaluated first, so emit still sees the frame base of
    // this chunk's start.
    absoluteFrameBase_ += decode(encoded);
    // A partial text is queued only when this chunk added tokens and a callback is set.
    if (accumulatedTokenIds_.size() > tokensBefore && partials.callback && models_.tokenizer) {
        partials.texts.push_back(transcript());
    }
    ++processedChunks_;
}

MLMultiArrayPtr StreamingNemotronAsrManager::encode(const MLMultiArray& mel) {
    const NemotronStreamingConfig& config = models_.config;
    // On the first chunk, and after a reset, the mel cache is null.
    MLMultiArrayPtr melInput = NemotronTensors::encoderMelInput(state_.melCache.get(), mel, config.melFeatures,
                                                                config.totalMelFrames, config.preEncodeCache);
    const MLDictionaryFeatureProvider input({
        {"mel", MLFeatureValue::multiArray(std::move(melInput))},
        {"mel_length", MLFeatureValue::multiArray(NemotronTensors::int32Scalar(config.totalMelFrames))},
        {"cache_channel", MLFeatureValue::multiArray(state_.cacheChannel)},
        {"cache_time", MLFeatureValue::multiArray(state_.cacheTime)},
        {"cache_len", MLFeatureValue::multiArray(state_.cacheLen)},
    });
    const auto output = models_.encoder->prediction(input);
    // The carried caches are taken from the encoder's *_out outputs, so the next chunk's call sees
    // this chunk's caches.
    replaceIfPresent(state_.cacheChannel, arrayOutput(*output, "cache_channel_out"));
    replaceIfPresent(state_.cacheTime, arrayOutput(*output, "cache_time_out"));
    replaceIfPresent(state_.cacheLen, arrayOutput(*output, "cache_len_out"));
    MLMultiArrayPtr encoded = arrayOutput(*output, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    return encoded;
}

// The recognizer's decoder state takes the result only when the whole chunk decoded.
int64_t StreamingNemotronAsrManager::decode(const MLMultiArrayPtr& encoded) {
    const auto& shape = encoded->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Encoder output is not [1, D, E]: " + EncoderFrameView::shapeText(shape));
    // The decoder works on a copy; if decodePerFrame throws, state_.decoder keeps its previous
    // value.
    NemotronChunkDecoder::State state = state_.decoder;
    models_.chunkDecoder->decodePerFrame(encoded, nullptr, state, [this](int64_t token, int64_t frame) { emit(token, frame); });
    state_.decoder = std::move(state);
    // The frame count is the last dimension; an output of [1, D, 28] advances the frame base by
    // 28.
    return shape[2];
}

void StreamingNemotronAsrManager::emit(int64_t token, int64_t frame) {
    accumulatedTokenIds_.push_back(token);
    // Frames are 80 ms each: with a base of 28 and frame 3, the token spans 31 × 0.08 = 2.48 s to
    // 2.56 s.
    const double start = static_cast<double>(absoluteFrameBase_ + frame) * frameSeconds;
    const std::string piece = models_.tokenizer ? models_.tokenizer->rawToken(token).value_or("") : std::string();
    // The confidence is fixed at 1.0, and the piece is empty when the tokenizer has no raw text
    // for the id.
    accumulatedTokenTimings_.push_back({piece, token, start, start + frameSeconds, 1.0f});
}

}  // namespace vocalith
