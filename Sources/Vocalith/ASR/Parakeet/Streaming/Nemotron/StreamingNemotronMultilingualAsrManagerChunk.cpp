// The multilingual chunk pipeline: preprocessor, mel cache and prompted cache-aware encoder (or
// the outputs the previous chunk's look-ahead left), look-ahead encoding of the next chunk on a
// second thread, decoding, commit.

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronTensors.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <stop_token>

namespace vocalith {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

// One chunk's encoder outputs with the encoder state after it.
struct StreamingNemotronMultilingualAsrManager::EncoderOutputs {
    MLMultiArrayPtr encoded;
    MLMultiArrayPtr encoderProj;
    MLMultiArrayPtr cacheChannel;
    MLMultiArrayPtr cacheTime;
    MLMultiArrayPtr cacheLen;
    MLMultiArrayPtr melCache;
    // Whether a stateless encoder returned all three cache outputs.
    bool cachesComplete = false;
};

namespace {

using Clock = std::chrono::steady_clock;

uint64_t nanosSince(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// What encoding a chunk needs, taken by value so that the look-ahead thread owns its inputs.
struct EncoderInputs {
    std::shared_ptr<const SharedNemotronMultilingualModels> models;
    MLMultiArrayPtr cacheChannel;
    MLMultiArrayPtr cacheTime;
    MLMultiArrayPtr cacheLen;
    MLMultiArrayPtr melCache;
    int32_t promptId = 0;
    std::shared_ptr<coreml::MLState> state;
    // The recognizer's output arrays; the look-ahead thread never writes into them.
    const coreml::MLPredictionOptions* options = nullptr;
};

// The encoder on a preprocessed chunk; the caches it does not return stay as they were.
template <typename Outputs>
Outputs encode(const EncoderInputs& in, const MLMultiArray& mel) {
    const NemotronMultilingualStreamingConfig& config = in.models->config;
    std::map<std::string, MLFeatureValue> features = {
        {"mel", MLFeatureValue::multiArray(NemotronTensors::encoderMelInput(in.melCache.get(), mel, config.melFeatures,
                                                                            config.totalMelFrames, config.preEncodeCache))},
        {"mel_length", MLFeatureValue::multiArray(NemotronTensors::int32Scalar(config.totalMelFrames))},
        {"cache_len", MLFeatureValue::multiArray(in.cacheLen)},
        {"prompt_id", MLFeatureValue::multiArray(NemotronTensors::int32Scalar(in.promptId))},
    };
    static const coreml::MLPredictionOptions fresh;
    const coreml::MLPredictionOptions& options = in.options ? *in.options : fresh;
    Outputs out{nullptr, nullptr, in.cacheChannel, in.cacheTime, in.cacheLen, nullptr};
    std::shared_ptr<coreml::MLFeatureProvider> result;
    if (in.state) {
        result = in.models->encoder->prediction(MLDictionaryFeatureProvider(std::move(features)), *in.state, options);
    } else {
        features.emplace("cache_channel", MLFeatureValue::multiArray(in.cacheChannel));
        features.emplace("cache_time", MLFeatureValue::multiArray(in.cacheTime));
        result = in.models->encoder->prediction(MLDictionaryFeatureProvider(std::move(features)), options);
        MLMultiArrayPtr channel = arrayOutput(*result, "cache_channel_out");
        MLMultiArrayPtr time = arrayOutput(*result, "cache_time_out");
        out.cachesComplete = channel && time && arrayOutput(*result, "cache_len_out");
        replaceIfPresent(out.cacheChannel, std::move(channel));
        replaceIfPresent(out.cacheTime, std::move(time));
    }
    replaceIfPresent(out.cacheLen, arrayOutput(*result, "cache_len_out"));
    out.encoded = arrayOutput(*result, "encoded");
    if (!out.encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    out.encoderProj = arrayOutput(*result, "encoder_proj");
    out.melCache = NemotronTensors::trailingMelFrames(mel, config.preEncodeCache);
    return out;
}

// Quiet for the energy gate: no samples, or a root-mean-square level below the threshold.
bool isQuiet(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double energy = 0;
    for (const float sample : samples) energy += static_cast<double>(sample) * sample;
    return std::sqrt(energy / static_cast<double>(samples.size())) < threshold;
}

}  // namespace

// The next chunk's preprocessing and encoding on a thread of its own, with the caches this chunk
// left. It gives nothing when the encoder does not return all three caches, since the actor could
// not then continue exactly where its own encoder would have. Leaving scope by any road cancels
// it when it has not been collected and waits for it, so its thread never outlives the chunk that
// started it and its result is never adopted after a failure.
struct StreamingNemotronMultilingualAsrManager::LookAhead {
    std::stop_source stop;
    std::future<std::optional<EncoderOutputs>> result;

    LookAhead(EncoderInputs inputs, NemotronTensors::AudioInput audio, std::span<const float> next) {
        result = std::async(std::launch::async, [inputs = std::move(inputs), audio = std::move(audio), next,
                                                 token = stop.get_token()]() -> std::optional<EncoderOutputs> {
            const MLMultiArrayPtr mel = NemotronTensors::preprocess(*inputs.models->preprocessor, next, audio);
            if (token.stop_requested()) return std::nullopt;
            EncoderOutputs out = encode<EncoderOutputs>(inputs, *mel);
            if (!out.cachesComplete) return std::nullopt;
            return out;
        });
    }
    LookAhead(const LookAhead&) = delete;
    LookAhead& operator=(const LookAhead&) = delete;
    ~LookAhead() {
        if (!result.valid()) return;
        stop.request_stop();
        result.wait();
    }
};

StreamingNemotronMultilingualAsrManager::EncoderOutputs StreamingNemotronMultilingualAsrManager::encodeCurrent(
    std::span<const float> chunk) {
    const Clock::time_point start = Clock::now();
    if (prefetchedEncoded_) {
        EncoderOutputs out{std::move(prefetchedEncoded_), std::move(prefetchedEncoderProj_), cacheChannel_, cacheTime_, cacheLen_,
                           melCache_};
        prefetchedEncoded_.reset();
        prefetchedEncoderProj_.reset();
        stageNanos_.preprocess += nanosSince(start);
        return out;
    }
    const MLMultiArrayPtr mel = NemotronTensors::preprocess(*models_->preprocessor, chunk, audioInput_);
    stageNanos_.preprocess += nanosSince(start);
    const Clock::time_point encoderStart = Clock::now();
    const coreml::MLPredictionOptions* options = encoderOptions_ ? &*encoderOptions_ : nullptr;
    EncoderOutputs out = encode<EncoderOutputs>(
        {models_, cacheChannel_, cacheTime_, cacheLen_, melCache_, currentPromptId_, encoderState_, options}, *mel);
    stageNanos_.encode += nanosSince(encoderStart);
    return out;
}

bool StreamingNemotronMultilingualAsrManager::lookAheadWanted(const std::optional<std::span<const float>>& next) const {
    if (!next || encoderState_ || std::getenv("VOCALITH_DISABLE_TRIPLE_STAGE") != nullptr) return false;
    const float threshold = vadRmsThreshold();
    return threshold <= 0.0f || !isQuiet(*next, threshold);
}

void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> chunk,
                                                           std::optional<std::span<const float>> next,
                                                           PendingPartials& partials) {
    if (!models_ || !models_->preprocessor || !models_->encoder || !cacheChannel_ || !cacheTime_ || !cacheLen_ ||
        !decoderState_.h || !decoderState_.c || !models_->tokenizer || !decoder_) {
        throw ASRError::notInitialized();
    }
    NemotronChunkDecoder::State state = decoderState_;
    ++chunkCount_;
    if (gateSkips(chunk)) return;
    EncoderOutputs current = encodeCurrent(chunk);
    cacheChannel_ = current.cacheChannel;
    cacheTime_ = current.cacheTime;
    cacheLen_ = current.cacheLen;
    melCache_ = current.melCache;

    // A stateful encoder keeps its caches inside the one state object, which only the chunk in
    // order may advance; and a chunk the gate will skip must leave the caches where they are.
    std::optional<LookAhead> lookAhead;
    if (lookAheadWanted(next)) {
        lookAhead.emplace(EncoderInputs{models_, cacheChannel_, cacheTime_, cacheLen_, melCache_, currentPromptId_, nullptr},
                          audioInput_, *next);
    }

    const Clock::time_point decodeStart = Clock::now();
    std::vector<int64_t> newTokens;
    const auto onToken = [&](int64_t token, int64_t frame) { emit(token, frame, newTokens); };
    const int64_t frames = current.encoded->shape().size() == 3 ? current.encoded->shape()[2] : 0;
    if (!speculativeSwitchedOff() && decoder_->canDecodeSpeculatively(current.encoderProj.get())) {
        decoder_->decodeSpeculatively(current.encoded, *current.encoderProj, frames, state, onToken);
    } else {
        decoder_->decodePerFrame(current.encoded, current.encoderProj.get(), state, onToken);
    }
    stageNanos_.decode += nanosSince(decodeStart);
    decoderState_ = state;
    if (!newTokens.empty() && partials.callback) partials.texts.push_back(models_->tokenizer->decode(accumulatedTokenIds_).text);

    if (lookAhead) {
        std::optional<EncoderOutputs> ahead = lookAhead->result.get();
        if (ahead) {
            prefetchedEncoded_ = std::move(ahead->encoded);
            prefetchedEncoderProj_ = std::move(ahead->encoderProj);
            cacheChannel_ = std::move(ahead->cacheChannel);
            cacheTime_ = std::move(ahead->cacheTime);
            cacheLen_ = std::move(ahead->cacheLen);
            melCache_ = std::move(ahead->melCache);
        }
    }
    absoluteFrameBase_ += frames;
    ++processedChunks_;
}

bool StreamingNemotronMultilingualAsrManager::speculativeSwitchedOff() {
    const char* value = std::getenv("VOCALITH_ENABLE_SMART_SPECULATIVE");
    if (value == nullptr) return false;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "0" || lower == "false" || lower == "no";
}

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
    const char* value = std::getenv("VOCALITH_VAD_RMS_THRESHOLD");
    if (value == nullptr || *value == '\0' || std::isspace(static_cast<unsigned char>(*value))) return 0.0f;
    char* end = nullptr;
    const float threshold = std::strtof(value, &end);
    if (*end != '\0' || !(threshold > 0.0f && threshold < 1.0f)) return 0.0f;
    return threshold;
}

int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
    const char* value = std::getenv("VOCALITH_VAD_HANGOVER_CHUNKS");
    const std::optional<int64_t> chunks = value != nullptr ? StringUtils::decimalInteger(value) : std::nullopt;
    return chunks && *chunks >= 1 ? *chunks : 2;
}

// A skipped chunk runs no model and emits nothing; the stream's clock still advances by its
// frames. No look-ahead ever encodes a quiet chunk, so the caches still stand where the last
// processed chunk left them.
bool StreamingNemotronMultilingualAsrManager::gateSkips(std::span<const float> chunk) {
    const float threshold = vadRmsThreshold();
    if (threshold <= 0.0f) return false;
    if (!isQuiet(chunk, threshold)) {
        vadConsecutiveLowChunks_ = 0;
        return false;
    }
    if (++vadConsecutiveLowChunks_ < vadHangoverChunks()) return false;
    ++vadSkipCount_;
    absoluteFrameBase_ += static_cast<int64_t>(chunk.size()) / 1280;
    return true;
}

// Token bookkeeping of every decode path: the id always, a timing only for a non-tag token, and
// the first tag's language as the stream's.
void StreamingNemotronMultilingualAsrManager::emit(int64_t token, int64_t frame, std::vector<int64_t>& newTokens) {
    newTokens.push_back(token);
    accumulatedTokenIds_.push_back(token);
    const NemotronMultilingualTokenizer& tokenizer = *models_->tokenizer;
    if (config_.langTagTokenIds.contains(token)) {
        const NemotronMultilingualDecoded decoded = tokenizer.decode(std::span<const int64_t>(&token, 1));
        if (decoded.detectedLanguage) recordDetectedLanguage(*decoded.detectedLanguage);
        return;
    }
    const double start = static_cast<double>(absoluteFrameBase_ + frame) * 0.08;
    accumulatedTokenTimings_.push_back({tokenizer.rawToken(token).value_or(""), token, start, start + 0.08, 1.0f});
}

// One run of each model on zeros (silence, the blank token), so the first real chunk does not pay
// for first-use preparation. Nothing of the stream changes; a model that fails is passed over.
void StreamingNemotronMultilingualAsrManager::warmUp() {
    const SharedNemotronMultilingualModels& m = *models_;
    const auto attempt = [this](const char* name, const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            logger_.debug(std::string("Warm-up of ") + name + " skipped: " + error.what());
        }
    };
    attempt("preprocessor and encoder", [&] {
        const std::vector<float> silence(static_cast<size_t>(config_.chunkSamples()), 0.0f);
        const MLMultiArrayPtr mel = NemotronTensors::preprocess(*m.preprocessor, silence);
        if (!encoderState_) encode<EncoderOutputs>({models_, cacheChannel_, cacheTime_, cacheLen_, nullptr, currentPromptId_, nullptr}, *mel);
    });
    const auto zeros = [](std::vector<int64_t> shape) { return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32); };
    const std::map<std::string, MLFeatureValue> step = {
        {"token", MLFeatureValue::multiArray([&] {
             MLMultiArrayPtr token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
             token->data<int32_t>()[0] = static_cast<int32_t>(config_.blankIdx);
             return token;
         }())},
        {"token_length", MLFeatureValue::multiArray(NemotronTensors::int32Scalar(1))},
        {"h_in", MLFeatureValue::multiArray(decoderState_.h)},
        {"c_in", MLFeatureValue::multiArray(decoderState_.c)},
    };
    const MLFeatureValue encoderFrame = MLFeatureValue::multiArray(zeros({1, config_.encoderDim, 1}));
    const MLFeatureValue decoderColumn = MLFeatureValue::multiArray(zeros({1, config_.decoderHidden, 1}));
    const auto fusedStep = [&](const SharedNemotronMultilingualModels::ModelPtr& model) {
        auto features = step;
        features.emplace("encoder", encoderFrame);
        model->prediction(MLDictionaryFeatureProvider(std::move(features)));
    };
    attempt("decoder side", [&] {
        if (m.decoderJointArgmax) {
            fusedStep(m.decoderJointArgmax);
        } else if (m.decoderJoint) {
            fusedStep(m.decoderJoint);
        } else if (m.decoder && m.joint) {
            m.decoder->prediction(MLDictionaryFeatureProvider(step));
            m.joint->prediction(MLDictionaryFeatureProvider({{"encoder", encoderFrame}, {"decoder", decoderColumn}}));
        }
    });
    if (m.jointNoEncProjBatched) {
        attempt("batched joint", [&] {
            const MLFeatureValue window = MLFeatureValue::multiArray(zeros({1, decoder_->window(), NemotronChunkDecoder::projectionWidth}));
            m.jointNoEncProjBatched->prediction(MLDictionaryFeatureProvider({{"encoder_proj", window}, {"decoder", decoderColumn}}));
        });
    }
    logger_.info("Model warm-up complete");
}

}  // namespace vocalith
