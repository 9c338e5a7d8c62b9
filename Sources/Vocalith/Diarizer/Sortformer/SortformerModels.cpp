/*
 * Loads the combined Sortformer Core ML model, either compiled from a local path or fetched
 * through the download utilities, and runs one streaming step on it. Construction allocates the
 * six input arrays once through the ANE memory optimizer and wraps them in a single feature
 * provider. Each runMainModel call then copies fresh data into those same arrays and predicts.
 * Outputs are looked up under several accepted names and turned into float vectors. A missing
 * output, or a length that does not fit an int32 input, is raised as a SortformerError.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"

#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

namespace vocalith {

namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArrayDataType;

// Seconds elapsed on the monotonic clock since start. Used for the load timings that are logged
// and kept as compilationDuration.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Example: 1.23456 gives "1.23". If the text would exceed the buffer, snprintf truncates it
// instead of overflowing.
std::string twoDecimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// A function-local static, so the logger is built on first use and shared by every later call.
const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

void storeLength(coreml::MLMultiArray& array, int64_t length) {
    // The model takes int32 lengths, so a value outside that range is refused rather than silently
    // truncated by the cast. Example: 3000000000 throws inferenceFailed.
    if (length < std::numeric_limits<int32_t>::min() || length > std::numeric_limits<int32_t>::max()) {
        throw SortformerError::inferenceFailed("length " + std::to_string(length) + " does not fit a 32-bit input");
    }
    // Writes element 0 only, since each length array has shape {1}.
    array.data<int32_t>()[0] = static_cast<int32_t>(length);
}

// The first readable of the named outputs whose data type is one of `types`.
coreml::MLMultiArrayPtr firstOutput(const coreml::MLFeatureProvider& outputs,
                                    std::initializer_list<std::pair<const char*, MLMultiArrayDataType>> candidates) {
    // Candidates are tried in the order given, so earlier entries win. A value that is missing,
    // not a multi-array, of another data type or empty moves on to the next candidate; nullptr
    // means none matched.
    for (const auto& [name, type] : candidates) {
        const auto value = outputs.featureValue(name);
        const auto array = value ? value->multiArrayValue() : nullptr;
        if (array && array->dataType() == type && array->count() > 0) return array;
    }
    return nullptr;
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Shape {1, mel frames per chunk, mel bands}. The FIFO and cache arrays below hold fifoLen and
    // spkcacheLen frames of preEncoderDims values each.
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, MLMultiArrayDataType::float32);
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MLMultiArrayDataType::float32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, MLMultiArrayDataType::float32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
    using coreml::MLFeatureValue;
    // The keys are the model's input names. The provider is built once here and reused by every
    // runMainModel call.
    inputs_ = std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"chunk", MLFeatureValue::multiArray(chunkArray_)},
        {"chunk_lengths", MLFeatureValue::multiArray(chunkLengthArray_)},
        {"spkcache", MLFeatureValue::multiArray(spkcacheArray_)},
        {"spkcache_lengths", MLFeatureValue::multiArray(spkcacheLengthArray_)},
        {"fifo", MLFeatureValue::multiArray(fifoArray_)},
        {"fifo_lengths", MLFeatureValue::multiArray(fifoLengthArray_)},
    });
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        const std::optional<coreml::MLModelConfiguration>& configuration) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = Clock::now();
    logger().info("Compiling main model...");
    // Without a configuration, a default-constructed MLModelConfiguration is used, not
    // defaultConfiguration() below.
    auto model = coreml::MLModel::compileAndLoad(mainModelPath, configuration.value_or(coreml::MLModelConfiguration{}));
    logger().info("Loaded main Sortformer model");
    // The measured time covers both compiling and loading.
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + twoDecimals(elapsed) + "s");
    return {config, std::move(model), elapsed};
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       coreml::MLComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = Clock::now();
    // Without a cache directory, the default models folder is used.
    const auto folder = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // Only a configuration that names a model variant can be downloaded. The variant's file name
    // serves both as the requested model and as the bundle name.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string fileName = config.modelVariant->fileName();
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
    const auto models = DownloadUtils::loadModels(Repo::sortformer, {fileName}, folder, computeUnits, fileName, progressHandler);
    const auto found = models.find(fileName);
    // A missing map entry and a null model pointer both count as a failed load.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + twoDecimals(elapsed) + "s");
    return {config, found->second, elapsed};
}

coreml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    // Starts from the shared diarizer defaults and only adds permission for low-precision
    // accumulation on the GPU.
    auto configuration = DiarizerModels::defaultConfiguration();
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 int64_t spkcacheLength, std::span<const float> fifo,
                                                                 int64_t fifoLength, const SortformerConfig&) const {
    // Each source is copied into its preallocated array from offset 0, and the three lengths are
    // stored, before prediction reads them all through inputs_.
    memoryOptimizer_->optimizedCopy(chunk, *chunkArray_, 0, true);
    memoryOptimizer_->optimizedCopy(fifo, *fifoArray_, 0, true);
    memoryOptimizer_->optimizedCopy(spkcache, *spkcacheArray_, 0, true);
    storeLength(*chunkLengthArray_, chunkLength);
    storeLength(*fifoLengthArray_, fifoLength);
    storeLength(*spkcacheLengthArray_, spkcacheLength);
    const auto outputs = mainModel_->prediction(*inputs_);

    // Either name is accepted, with the _out name tried first; both must be float32.
    const auto predictions = firstOutput(*outputs, {{"speaker_preds_out", MLMultiArrayDataType::float32},
                                                    {"speaker_preds", MLMultiArrayDataType::float32}});
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    const auto lengths = firstOutput(*outputs, {{"chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32},
                                                {"chunk_pre_encoder_lengths", MLMultiArrayDataType::int32}});
    if (!lengths) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    // float32 is taken under either name, and float16 only under the _out name. toFloatVector
    // reads whichever type matched.
    const auto embeddings = firstOutput(*outputs, {{"chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32},
                                                   {"chunk_pre_encoder_embs", MLMultiArrayDataType::float32},
                                                   {"chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16}});
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    // Only the first element of the lengths output is read; it becomes the chunk's valid encoder
    // frame count.
    return {predictions->toFloatVector(), embeddings->toFloatVector(), lengths->int32Value(0)};
}

}  // namespace vocalith
