/*
 * Loads a voice activity model, either downloaded into a models folder or handed in, and runs it
 * chunk by chunk. Each chunk of up to 4,096 samples is preceded by 64 context samples from the
 * previous chunk and padded by repeating its last sample. It is sent together with the recurrent
 * hidden and cell states, and the outputs give a speech probability and the next states. Public
 * entry points take mutex_ and call the Locked variants, so every prediction and every use of the
 * memoryOptimizer_ buffers is serialized. Whole-audio processing splits the samples into chunks
 * and threads each result's state into the next chunk.
 */
#include "Vocalith/VAD/VadManager.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Vocalith/VAD/VadError.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

namespace vocalith {

namespace fs = std::filesystem;
using coreml::MLFeatureType;
using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

// The 64 context samples are followed by the 4,096-sample chunk in a single model input row.
constexpr int64_t inputLength = VadState::contextLength + VadManager::chunkSize;  // 4160

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The chunk's sample at `index` once it is cut or extended to 4,096 samples: past its end the
// last sample repeats (zeros for an empty chunk).
float preparedSample(std::span<const float> chunk, size_t index) {
    // A 3-sample chunk {a, b, c} read at index 10 gives c. This matches the padding that predict
    // writes, so the saved context equals what the model saw.
    if (index < chunk.size()) return chunk[index];
    return chunk.empty() ? 0.0f : chunk.back();
}

// The last 64 samples of the prepared chunk: the context of the next one.
std::vector<float> trailingContext(std::span<const float> chunk) {
    std::vector<float> context(VadState::contextLength);
    // first is 4096 − 64 = 4032, so for a chunk of 4000 samples every context value repeats the
    // chunk's last sample.
    const size_t first = VadManager::chunkSize - VadState::contextLength;
    for (size_t i = 0; i < context.size(); ++i) context[i] = preparedSample(chunk, first + i);
    return context;
}

// Zero-fills `count` floats at `destination` and copies up to `count` values of `source` over them.
void fillFrom(float* destination, size_t count, std::span<const float> source) {
    // A short state, such as an empty one, is padded with zeros; a longer one is cut to count.
    const size_t copied = std::min(count, source.size());
    std::copy_n(source.begin(), copied, destination);
    std::fill(destination + copied, destination + count, 0.0f);
}

// The first `count` values of an output, as 32-bit floats.
std::vector<float> leadingValues(const coreml::MLMultiArray& array, int64_t count, const char* what) {
    // The count is checked before reading, so a smaller output throws modelProcessingFailed
    // instead of being read past its end.
    if (array.count() < count) {
        throw VadError::modelProcessingFailed(std::string(what) + " holds " + std::to_string(array.count()) +
                                              " values, fewer than " + std::to_string(count));
    }
    std::vector<float> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = array.floatValue(i);
    return values;
}

}  // namespace

VadManager::VadManager(VadConfig config, const ProgressHandler& progressHandler) : config_(config) {
    // A loading failure propagates out of the constructor, so no manager exists without an
    // attempted load.
    loadTimed(getDefaultBaseDirectory(), progressHandler);
}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory, const ProgressHandler& progressHandler)
    : config_(config) {
    loadTimed(modelDirectory, progressHandler);
}

// The model is taken as given; a null pointer leaves the manager unavailable, and processing then
// throws notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(bool skipModelLoading, VadConfig config) : config_(config) {
    // With skipModelLoading set, vadModel_ stays null, so any processing throws notInitialized.
    if (!skipModelLoading) loadTimed(getDefaultBaseDirectory(), {});
}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

fs::path VadManager::getDefaultBaseDirectory() { return Folders::applicationSupport() / "Vocalith"; }

void VadManager::loadTimed(const fs::path& baseDirectory, const ProgressHandler& progressHandler) {
    const auto start = std::chrono::steady_clock::now();
    loadUnifiedModel(baseDirectory, progressHandler);
    char seconds[32];
    // Elapsed seconds are formatted with two decimals, for example "0.42".
    std::snprintf(seconds, sizeof seconds, "%.2f", secondsSince(start));
    logger_.info("VAD system initialized in " + std::string(seconds) + "s");
}

void VadManager::loadUnifiedModel(const fs::path& baseDirectory, const ProgressHandler& progressHandler) {
    const std::string file(ModelNames::VAD::sileroVadFile);
    const auto& required = ModelNames::VAD::requiredModels();
    // Models are placed under baseDirectory/Models with the configured compute units; the VAD file
    // must be present in the returned map with a non-null model.
    const auto models = DownloadUtils::loadModels(Repo::vad, std::vector<std::string>(required.begin(), required.end()),
                                                  baseDirectory / "Models", config_.computeUnits, std::nullopt,
                                                  progressHandler);
    const auto found = models.find(file);
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard lock(mutex_);
    // Without a given state, each call starts from VadState::initial, so separate calls share no
    // context.
    return processChunkLocked(chunk, inputState ? *inputState : VadState::initial());
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processAudioSamplesLocked(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const audio::PCMBuffer& buffer) {
    return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::processAudioSamplesLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Ceiling division: 10,000 samples give 3 chunks of 4096, 4096 and 1808 samples.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (size_t begin = 0; begin < samples.size(); begin += chunkSize) {
        results.push_back(processChunkLocked(samples.subspan(begin, std::min<size_t>(chunkSize, samples.size() - begin)), state));
        // Each chunk's output state feeds the next one, so results depend on the chunks arriving
        // in order.
        state = results.back().outputState;
    }
    return results;
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    // Samples beyond 4,096 are ignored, not carried into a later call.
    const std::span<const float> used = chunk.first(std::min<size_t>(chunk.size(), chunkSize));
    ModelOutput output = processUnifiedModel(used, state, *vadModel_);
    VadResult result;
    result.probability = output.probability;
    // A probability at or above the threshold counts as voice; a NaN probability does not.
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    // The next context comes from the truncated chunk, padded exactly as the model saw it.
    result.outputState = {std::move(output.hiddenState), std::move(output.cellState), trailingContext(used)};
    result.processingTime = secondsSince(start);
    return result;
}

VadManager::ModelOutput VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& state,
                                                        const coreml::MLModel& model) {
    // Every exception from predict is logged and rethrown as modelProcessingFailed with its what()
    // text. A VadError raised inside predict is therefore wrapped again.
    try {
        return predict(chunk, state, model);
    } catch (const std::exception& failure) {
        logger_.error("Model processing failed: " + Error::plainTextOf(failure));
        throw VadError::modelProcessingFailed(failure.what());
    }
}

VadManager::ModelOutput VadManager::predict(std::span<const float> chunk, const VadState& state,
                                            const coreml::MLModel& model) {
    const auto type = MLMultiArrayDataType::float32;
    // Buffers come from memoryOptimizer_ under fixed names, and every path into predict holds
    // mutex_.
    const MLMultiArrayPtr audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, inputLength}, type);
    const MLMultiArrayPtr hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateSize}, type);
    const MLMultiArrayPtr cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateSize}, type);

    // Rows of 4,160 and 128 floats are multiples of 16, so the aligned buffers are contiguous.
    float* samples = audio->data<float>();
    // The row layout is 64 context values, then the chunk, then the chunk's last sample repeated
    // up to 4,096 values.
    fillFrom(samples, VadState::contextLength, state.context);
    float* chunkStart = samples + VadState::contextLength;
    std::copy(chunk.begin(), chunk.end(), chunkStart);
    // An empty chunk is filled with zeros, matching what preparedSample returns for it.
    std::fill(chunkStart + chunk.size(), chunkStart + chunkSize, chunk.empty() ? 0.0f : chunk.back());
    fillFrom(hidden->data<float>(), VadState::stateSize, state.hiddenState);
    fillFrom(cell->data<float>(), VadState::stateSize, state.cellState);

    const coreml::MLDictionaryFeatureProvider input({{"audio_input", MLFeatureValue::multiArray(audio)},
                                                     {"hidden_state", MLFeatureValue::multiArray(hidden)},
                                                     {"cell_state", MLFeatureValue::multiArray(cell)}});
    const auto outputs = model.prediction(input);

    // The helper logs the detail line and returns the error, so each check below can throw it in
    // one statement.
    const auto missing = [this](const char* logLine, const char* message) {
        logger_.error(logLine);
        return VadError::modelProcessingFailed(message);
    };
    // The exact name is tried first, then any output whose name contains it, ignoring case.
    const MLMultiArrayPtr probability = featureValue(*outputs, {"vad_output"});
    if (!probability) throw missing("No vad output found", "No VAD output");
    const MLMultiArrayPtr newHidden = featureValue(*outputs, {"new_hidden_state"});
    if (!newHidden) throw missing("No new hidden state output found", "No new hidden state output");
    const MLMultiArrayPtr newCell = featureValue(*outputs, {"new_cell_state"});
    if (!newCell) throw missing("No new cell state output found", "No new cell state output");

    // Only the first value of the probability output is used; any further values are ignored.
    return {leadingValues(*probability, 1, "VAD output")[0],
            leadingValues(*newHidden, VadState::stateSize, "New hidden state output"),
            leadingValues(*newCell, VadState::stateSize, "New cell state output")};
}

MLMultiArrayPtr VadManager::featureValue(const coreml::MLFeatureProvider& provider,
                                         std::initializer_list<std::string_view> matchingSubstrings) {
    // The first pass looks for exact names in the order given and skips outputs that are not
    // multi-arrays.
    for (const std::string_view name : matchingSubstrings) {
        const auto value = provider.featureValue(std::string(name));
        if (value && value->type() == MLFeatureType::multiArray) return value->multiArrayValue();
    }
    const std::vector<std::string> names = provider.featureNames();
    for (const std::string_view substring : matchingSubstrings) {
        const std::string wanted = lowercased(substring);
        // For each substring, only the first output name in provider order that contains it is
        // tried. If that output is not a multi-array, the search moves to the next substring
        // rather than to the next name.
        const auto match = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return lowercased(name).find(wanted) != std::string::npos;
        });
        if (match == names.end()) continue;
        const auto value = provider.featureValue(*match);
        if (value && value->type() == MLFeatureType::multiArray) return value->multiArrayValue();
    }
    // A null result lets each caller raise its own specific error.
    return nullptr;
}

}  // namespace vocalith
