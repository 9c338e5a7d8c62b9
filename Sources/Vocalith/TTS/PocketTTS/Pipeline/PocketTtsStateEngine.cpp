/*
 * Wraps a stateful Core ML transformer whose key/value cache lives in one model state, mlState_.
 * That state is made from the generate model and passed to both the prefill and generate
 * predictions. position_ counts the filled cache positions: every prediction receives it, prefill
 * advances it by the model's reported new_position (or by the batch size), and generateFrame
 * advances it by one. reset and resetToZero write fp16 K/V buffers for each layer into the state,
 * captureSnapshot reads them back, and fp16Snapshot converts a float voice cache into the same
 * form. Every member function that uses mutex_ holds it, and buffer copies also take the state's
 * own mutex.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

namespace {

namespace Constants = PocketTtsConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

// Every K/V state buffer is expected to hold this many fp16 elements; resetToZero and fp16Snapshot
// size their buffers with it, and writeStateBuffer rejects any other count.
constexpr int64_t bufferElements = Constants::cacheHalfElements;

// Copies min(values.size(), array count) floats. Shorter input leaves the tail of the array
// unwritten; for prefill, valid_len tells the model how many rows count.
MLMultiArrayPtr floats(std::vector<int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    std::memcpy(array->data<float>(), values.data(), std::min<std::size_t>(values.size(), static_cast<std::size_t>(array->count())) * sizeof(float));
    return array;
}

MLMultiArrayPtr scalar(float value) { return floats({1}, std::span<const float>(&value, 1)); }

// One state buffer per layer and kind, for example kName(3) is "k_cache3".
std::string kName(int layer) { return "k_cache" + std::to_string(layer); }
std::string vName(int layer) { return "v_cache" + std::to_string(layer); }

// Visits the element offset of every logical row-major index of a buffer that is neither
// contiguous nor anything but four-dimensional (such a buffer is refused).
template <typename Visit>
void forEachStridedElement(const MLMultiArray& buffer, const std::string& name, Visit visit) {
    const auto& shape = buffer.shape();
    const auto& strides = buffer.strides();
    if (shape.size() != 4) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    // k is the index into the packed row-major vector, while the visited offset follows the
    // buffer's strides; for shape {1,2,3,4}, element (0,1,2,3) has k = 1·12 + 2·4 + 3 = 23.
    std::size_t k = 0;
    for (int64_t a = 0; a < shape[0]; ++a)
        for (int64_t b = 0; b < shape[1]; ++b)
            for (int64_t c = 0; c < shape[2]; ++c)
                for (int64_t d = 0; d < shape[3]; ++d) visit(a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3], k++);
}

// target must already hold at least source.size() elements, because transform writes without
// resizing.
void convertToHalf(std::span<const float> source, std::vector<uint16_t>& target) {
    std::transform(source.begin(), source.end(), target.begin(), [](float value) { return coreml::floatToHalf(value); });
}

}  // namespace

PocketTtsStateEngine::StateError::StateError(Case errorCase, std::string name, std::string plain)
    : Error(std::move(plain)), case_(errorCase), name_(std::move(name)) {}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(const std::string& name, int64_t expected,
                                                                                      int64_t actual) {
    // expected is the caller's value count and actual is the state buffer's count.
    return {Case::stateBufferMismatch, name,
            "stateBufferMismatch(name: " + quoted(name) + ", expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")"};
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(const std::string& name) {
    return {Case::unsupportedStateLayout, name, "unsupportedStateLayout(name: " + quoted(name) + ")"};
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(const std::string& name) {
    return {Case::missingOutput, name, "missingOutput(" + quoted(name) + ")"};
}

// The prefill model's predictions also run on this same state object, so both functions read and
// write one cache.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), mlState_(models_.generate->makeState()), layers_(layers) {}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Contiguous means row-major with no padding: the innermost stride is 1 and each outer stride is
// the product of the inner sizes, so shape {1,2,3,4} needs strides {24,12,4,1}.
bool PocketTtsStateEngine::isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    if (shape.size() != strides.size()) return false;
    int64_t expected = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (strides[k] != expected) return false;
        expected *= shape[k];
    }
    return true;
}

// Only fp16 buffers are accepted, and the element count must match exactly; the data is copied
// with one memcpy when contiguous, otherwise element by element through the strides.
void PocketTtsStateEngine::writeStateBuffer(std::span<const uint16_t> values, const std::string& name) {
    const MLMultiArrayPtr buffer = mlState_->multiArray(name);
    if (buffer->dataType() != MLMultiArrayDataType::float16) throw StateError::unsupportedStateLayout(name);
    if (buffer->count() != static_cast<int64_t>(values.size()))
        throw StateError::stateBufferMismatch(name, static_cast<int64_t>(values.size()), buffer->count());
    // The state's mutex is held only while the buffer's memory is touched.
    std::lock_guard lock(mlState_->mutex());
    auto* data = buffer->data<uint16_t>();
    if (isContiguous(buffer->shape(), buffer->strides())) std::memcpy(data, values.data(), values.size() * sizeof(uint16_t));
    else forEachStridedElement(*buffer, name, [&](int64_t offset, std::size_t k) { data[offset] = values[k]; });
}

std::vector<uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
    const MLMultiArrayPtr buffer = mlState_->multiArray(name);
    if (buffer->dataType() != MLMultiArrayDataType::float16) throw StateError::unsupportedStateLayout(name);
    std::vector<uint16_t> values(static_cast<std::size_t>(buffer->count()));
    std::lock_guard lock(mlState_->mutex());
    const auto* data = buffer->data<uint16_t>();
    if (isContiguous(buffer->shape(), buffer->strides())) std::memcpy(values.data(), data, values.size() * sizeof(uint16_t));
    else forEachStridedElement(*buffer, name, [&](int64_t offset, std::size_t k) { values[k] = data[offset]; });
    return values;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // Extra layers in the snapshot are ignored, while fewer than layers_ is an error raised before
    // any buffer is written.
    if (static_cast<int>(snapshot.kBuffers.size()) < layers_ || static_cast<int>(snapshot.vBuffers.size()) < layers_)
        throw PocketTTSError::processingFailed("state snapshot holds " + std::to_string(std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size())) +
                                               " layers, expected " + std::to_string(layers_));
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(i)], kName(i));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(i)], vName(i));
    }
    // The position is restored together with the buffers, so the following prefill continues right
    // after the voice.
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // Sized to bufferElements, so a state buffer of any other size throws stateBufferMismatch.
    const std::vector<uint16_t> zeros(static_cast<std::size_t>(bufferElements), 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, kName(i));
        writeStateBuffer(zeros, vName(i));
    }
    position_ = 0.0f;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(kName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(vName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, int tokenCount) {
    std::lock_guard lock(mutex_);
    // Zero tokens is a no-op. Capacity is checked once for the whole run, before any batch.
    if (tokenCount < 1) return;
    PocketTtsSynthesizer::checkCacheCapacity(static_cast<int>(position_), tokenCount);
    constexpr int64_t dim = Constants::transformerDim;
    for (int offset = 0; offset < tokenCount;) {
        // Batches hold at most condPrefillMaxTokens tokens; with a limit of 32, for example, 70
        // tokens would run as 32, 32 and 6.
        const int batch = std::min(tokenCount - offset, Constants::condPrefillMaxTokens);
        // start and count are clamped to the input, so conditioning shorter than tokenCount·dim
        // gives a short or empty slice rather than a range error.
        const auto start = static_cast<std::size_t>(std::min<int64_t>(int64_t{offset} * dim, static_cast<int64_t>(flatConditioning.size())));
        const auto count = std::min(flatConditioning.size() - start, static_cast<std::size_t>(int64_t{batch} * dim));
        const coreml::MLDictionaryFeatureProvider inputs({
            {"conditioning", coreml::MLFeatureValue::multiArray(floats({1, Constants::condPrefillMaxTokens, dim}, flatConditioning.subspan(start, count)))},
            {"valid_len", coreml::MLFeatureValue::multiArray(scalar(static_cast<float>(batch)))},
            {"position", coreml::MLFeatureValue::multiArray(scalar(position_))},
        });
        const auto output = models_.prefill->prediction(inputs, *mlState_);
        const auto next = output->featureValue("new_position");
        const auto array = next ? next->multiArrayValue() : nullptr;
        // Uses the model's new_position when it reports one, otherwise assumes the batch filled
        // exactly batch positions.
        position_ = array && array->count() > 0 ? array->floatValue(0) : position_ + static_cast<float>(batch);
        offset += batch;
    }
}

// sequence and noise are cut to latentDim floats; shorter inputs are copied as they are by floats.
PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence, std::span<const float> noise) {
    std::lock_guard lock(mutex_);
    const coreml::MLDictionaryFeatureProvider inputs({
        {"sequence", coreml::MLFeatureValue::multiArray(floats({1, 1, Constants::latentDim}, sequence.first(std::min<std::size_t>(sequence.size(), Constants::latentDim))))},
        {"latent_init", coreml::MLFeatureValue::multiArray(floats({1, Constants::latentDim}, noise.first(std::min<std::size_t>(noise.size(), Constants::latentDim))))},
        {"position", coreml::MLFeatureValue::multiArray(scalar(position_))},
    });
    const auto output = models_.generate->prediction(inputs, *mlState_);
    const auto arrayNamed = [&](const std::string& name) {
        const auto value = output->featureValue(name);
        auto array = value ? value->multiArrayValue() : nullptr;
        if (!array) throw StateError::missingOutput(name);
        return array;
    };
    const auto latent = arrayNamed("latent_final");
    const auto eos = arrayNamed("is_eos");
    // The first element of is_eos becomes the frame's eosLogit, so an empty output is rejected.
    if (eos->count() < 1) throw StateError::missingOutput("is_eos");
    // readFloatArray throws processingFailed when latent_final holds fewer than latentDim values.
    Frame frame{PocketTtsSynthesizer::readFloatArray(*latent, Constants::latentDim), eos->floatValue(0)};
    position_ += 1.0f;
    return frame;
}

// The layer count must match exactly and cacheSeqLen may not exceed kvCacheMaxLen. Each layer's
// cache holds the keys and then the values, s·transformerDim floats each; for s = 10 that is
// 20·transformerDim floats in all. These are converted into buffers of bufferElements zeros.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
    if (static_cast<int>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const int64_t s = snapshot.cacheSeqLen;
    if (s > Constants::kvCacheMaxLen)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(s) + " exceeds capacity " +
                                               std::to_string(Constants::kvCacheMaxLen));
    const int64_t half = s * Constants::transformerDim;
    Fp16Snapshot converted;
    for (int i = 0; i < layers; ++i) {
        const auto& cache = snapshot.layers[static_cast<std::size_t>(i)].cache;
        if (static_cast<int64_t>(cache.size()) != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(cache.size()) +
                                                   " floats, expected " + std::to_string(2 * half));
        std::vector<uint16_t> keys(static_cast<std::size_t>(bufferElements), 0), values(static_cast<std::size_t>(bufferElements), 0);
        convertToHalf(std::span<const float>(cache).first(static_cast<std::size_t>(half)), keys);
        convertToHalf(std::span<const float>(cache).subspan(static_cast<std::size_t>(half)), values);
        converted.kBuffers.push_back(std::move(keys));
        converted.vBuffers.push_back(std::move(values));
    }
    // The position comes from the first layer's offset, not from cacheSeqLen.
    converted.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
    return converted;
}

}  // namespace vocalith
