/*
 * Runs online diarization over a buffer of samples. performCompleteDiarization cuts the buffer
 * into chunks. For each chunk, processChunkWithSpeakerTracking segments a zero-padded copy, embeds
 * every local speaker through a mask that leaves out heavily overlapped frames, and lets
 * speakerManager_ match or create ids. It then turns frame activity into timed segments. The
 * speaker database in speakerManager_ persists between calls. initialize must run before any
 * diarization or embedding call. cleanup drops the models, so later calls throw notInitialized
 * until initialize runs again.
 */
#include "Vocalith/Diarizer/Core/DiarizerManager.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vocalith {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Frames where two local speakers overlap belong to nobody's mask.
constexpr float maskOverlapSum = 2.0f;
constexpr float activeThreshold = 0.3f;
constexpr float activeBesideOtherThreshold = 0.15f;

// The values are checked after rounding because chunk sizes are built from rounded seconds. 10.4 s
// rounds to 10 and passes, while 10.6 rounds to 11 and throws. A duration of 3 with an overlap of
// 2.6 rounds to 3 and 3, which leaves no step, so it throws.
void validate(const DiarizerConfig& config) {
    const float duration = std::round(config.chunkDuration);
    const float overlap = std::round(config.chunkOverlap);
    if (!std::isfinite(duration) || !std::isfinite(overlap))
        throw DiarizerError::processingFailed("Chunk duration and overlap must be finite");
    if (duration > 10.0f)
        throw DiarizerError::processingFailed("Chunk duration of " + std::to_string(static_cast<int>(duration)) +
                                              " s exceeds the segmentation model's 10 s window");
    if (duration - overlap <= 0)
        throw DiarizerError::processingFailed("Chunk overlap must be shorter than the chunk duration");
}

// Sums each local speaker's per-frame values over the chunk, so the result is measured in frames
// of activity: 200 frames at 0.5 give 100.
std::vector<float> speakerActivities(const SpeakerFrames& segments) {
    std::vector<float> activities(SegmentationProcessor::localSpeakers, 0.0f);
    for (const auto& frame : segments)
        for (std::size_t s = 0; s < activities.size(); ++s) activities[s] += frame[s];
    return activities;
}

// Each mask holds that speaker's raw frame values. A frame stays zero in every mask when the first
// three speakers' values reach 2, e.g. 0.9 + 0.8 + 0.4 = 2.1.
std::vector<std::vector<float>> speakerMasks(const SpeakerFrames& segments) {
    std::vector<std::vector<float>> masks(SegmentationProcessor::localSpeakers, std::vector<float>(segments.size(), 0.0f));
    for (std::size_t f = 0; f < segments.size(); ++f) {
        const auto& frame = segments[f];
        if (frame[0] + frame[1] + frame[2] >= maskOverlapSum) continue;
        for (std::size_t s = 0; s < masks.size(); ++s) masks[s][f] = frame[s];
    }
    return masks;
}

}  // namespace

// The speaker manager receives 1.2 and 0.8 times the clustering threshold, e.g. 0.84 and 0.56 for
// 0.7. validate runs after every member is built, and its exception escapes the constructor.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {
    validate(config_);
}

std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

// The extractor is built before models_ is set. cleanup clears only models_, so the extractor
// survives it.
void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// The frame count comes from dimension 1 of the segmentation model's "segments" output. A mask of
// that many ones marks every frame active, so the whole clip feeds one embedding with a minimum of
// 10 active frames.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto segments = outputs.find("segments");
    if (segments == outputs.end() || segments->second.multiArrayShape.size() < 2)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const auto frames = static_cast<std::size_t>(segments->second.multiArrayShape[1]);
    auto embeddings = embeddingExtractor_->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate, double atTime) {
    if (!models_) throw DiarizerError::notInitialized();
    if (sampleRate <= 0) throw DiarizerError::processingFailed("Sample rate must be positive");
    // Sizes are whole seconds times the rate, and validate guarantees a positive step. With a 10 s
    // chunk, no overlap and 16 kHz, the step is 160000. 25 s of audio then gives chunks starting
    // at 0, 160000 and 320000, and the last one is 80000 samples long.
    const auto chunkSize = static_cast<int64_t>(std::round(config_.chunkDuration)) * sampleRate;
    const auto overlap = static_cast<int64_t>(std::round(config_.chunkOverlap)) * sampleRate;
    const int64_t step = chunkSize - overlap;
    const DiarizerModels models = *models_;
    std::vector<float> chunkBuffer(static_cast<std::size_t>(std::max<int64_t>(chunkSize, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings totals;
    const auto count = static_cast<int64_t>(samples.size());
    for (int64_t start = 0; start < count; start += step) {
        const auto length = static_cast<std::size_t>(std::min(chunkSize, count - start));
        // Places each chunk on the caller's timeline: the chunk at sample 160000 with atTime 5
        // begins at 15 s.
        const double offset = atTime + static_cast<double>(start) / sampleRate;
        auto chunk = processChunkWithSpeakerTracking(samples.subspan(static_cast<std::size_t>(start), length), offset, models, chunkSize,
                                                     chunkBuffer);
        std::move(chunk.segments.begin(), chunk.segments.end(), std::back_inserter(segments));
        totals.segmentation += chunk.timings.segmentation;
        totals.embeddingExtraction += chunk.timings.embeddingExtraction;
        totals.speakerClustering += chunk.timings.speakerClustering;
    }
    const auto postStart = Clock::now();
    const double postProcessing = secondsSince(postStart);
    return makeResult(std::move(segments), totals, postProcessing);
}

DiarizationResult DiarizerManager::makeResult(std::vector<TimedSpeakerSegment> segments, const ChunkTimings& totals,
                                              double postProcessing) const {
    // Outside debug mode only the segments are returned. In debug mode the result also carries
    // each speaker's current embedding by id, plus the stage timings with audio loading at 0.
    DiarizationResult result{std::move(segments), std::nullopt, std::nullopt, std::nullopt};
    if (!config_.debugMode) return result;
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0, totals.segmentation, totals.embeddingExtraction,
                                     totals.speakerClustering, postProcessing);
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                              const DiarizerModels& models, int64_t chunkSize,
                                                                              std::vector<float>& chunkBuffer) {
    ChunkTimings timings;
    auto clock = Clock::now();
    // The buffer is zeroed again for every chunk, so a short final chunk is padded with silence
    // rather than samples left over from the previous chunk.
    chunkBuffer.assign(static_cast<std::size_t>(std::max<int64_t>(chunkSize, 1)), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), chunkBuffer.size()), chunkBuffer.begin());
    // The model always sees segmentationSamples samples, and only the first batch entry of the
    // output is used.
    const auto segmentation = segmentationProcessor_.getSegments(chunkBuffer, *models.segmentationModel, segmentationSamples);
    const SpeakerFrames& frames = segmentation.segments.front();
    timings.segmentation = secondsSince(clock);

    clock = Clock::now();
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();
    const auto embeddings = embeddingExtractor_->getEmbeddings(chunkBuffer, speakerMasks(frames), config_.minActiveFramesCount);
    timings.embeddingExtraction = secondsSince(clock);

    clock = Clock::now();
    const auto activities = speakerActivities(frames);
    const auto speakerIds = assignSpeakerIds(embeddings, activities);
    timings.speakerClustering = secondsSince(clock);

    // Frame f starts at chunkOffset + f × 0.016875 s, so frame 100 of a chunk at 20 s starts at
    // 21.6875 s.
    const SlidingWindow window{chunkOffset, 0.0619375, 0.016875};
    return {createTimedSegments(frames, window, embeddings, speakerIds, activities), timings};
}

std::vector<std::string> DiarizerManager::assignSpeakerIds(const std::vector<std::vector<float>>& embeddings,
                                                           const std::vector<float>& activities) {
    std::vector<std::string> ids(activities.size());
    for (std::size_t s = 0; s < activities.size(); ++s) {
        // A local speaker needs activity strictly above minActiveFramesCount and an embedding that
        // validateEmbedding accepts; otherwise its id stays empty and createTimedSegments drops
        // its runs. The duration passed to assignSpeaker is activity times frame length: 100
        // frames give 1.6875 s.
        if (!(activities[s] > config_.minActiveFramesCount)) continue;
        if (!audioValidation_.validateEmbedding(embeddings[s])) continue;
        const auto speaker = speakerManager_.assignSpeaker(embeddings[s], activities[s] * frameSeconds);
        if (speaker) ids[s] = speaker->id();
    }
    return ids;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const SpeakerFrames& segments, const SlidingWindow& window,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities) const {
    std::vector<TimedSpeakerSegment> result;
    const auto frames = static_cast<int64_t>(segments.size());
    // Converts the frame run [first, end) to seconds. The run is dropped when its speaker has no
    // id or when it is shorter than minSpeechDuration.
    const auto emit = [&](std::size_t speaker, int64_t first, int64_t end) {
        const auto start = static_cast<float>(window.start + static_cast<double>(first) * window.step);
        const auto stop = static_cast<float>(window.start + static_cast<double>(end) * window.step);
        if (speakerIds[speaker].empty() || speaker >= embeddings.size()) return;
        if (static_cast<float>(static_cast<double>(stop) - static_cast<double>(start)) < config_.minSpeechDuration) return;
        const auto& embedding = embeddings[speaker];
        float squares = 0;
        for (const float v : embedding) squares += v * v;
        const float norm = std::sqrt(squares) / 10.0f;
        // Quality is chunk-wide activity divided by run length, multiplied by the embedding norm
        // divided by 10 and capped at 1 (or by 1 if that is NaN). Activity 120 over a 200-frame
        // run with norm 8 gives 0.6 × 0.8 = 0.48. Because activity covers the whole chunk, the
        // first factor can exceed 1.
        const float quality = (activities[speaker] / static_cast<float>(end - first)) * (std::isnan(norm) ? 1.0f : std::min(norm, 1.0f));
        result.emplace_back(speakerIds[speaker], embedding, start, stop, quality);
    };
    for (std::size_t s = 0; s < activities.size(); ++s) {
        if (!(activities[s] >= config_.minActiveFramesCount)) continue;
        bool inside = false;
        int64_t runStart = 0;
        for (int64_t f = 0; f < frames; ++f) {
            const auto& frame = segments[static_cast<std::size_t>(f)];
            const float value = frame[s];
            // A NaN frame leaves the run state unchanged, so an open run continues across it.
            if (std::isnan(value)) continue;
            bool otherActive = false;
            for (std::size_t o = 0; o < frame.size(); ++o)
                if (o != s && frame[o] > activeThreshold) otherActive = true;
            // A frame is active above 0.3, or above 0.15 while any other speaker in that frame is
            // above 0.3, so quieter speech under someone else still counts.
            const bool active = value > (otherActive ? activeBesideOtherThreshold : activeThreshold);
            if (!inside && active) {
                inside = true;
                runStart = f;
            } else if (inside && !active) {
                inside = false;
                emit(s, runStart, f);
            }
        }
        // A run still open at the last frame ends at the frame count.
        if (inside) emit(s, runStart, frames);
    }
    // A stable sort keeps the per-speaker order among segments that start at the same time.
    std::stable_sort(result.begin(), result.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
    return result;
}

}  // namespace vocalith
