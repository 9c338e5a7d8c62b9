/*
 * Implements the diarizer's value types. Segments get a fresh UUID on construction. Chunk
 * embeddings and pipeline timings convert to and from JSON, and timings also give per-stage
 * summaries. PipelineTimings derives its two totals in the constructor. Stage reports walk a fixed
 * list of six stages by display name. JSON walks eight keys, totals included, paired by index with
 * member pointers.
 */
#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"

#include "Vocalith/Shared/UUID.hpp"

#include <array>
#include <utility>

namespace vocalith {

// Every construction draws a new id, so two segments with identical fields still have different
// ids.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(makeUUIDString()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

void to_json(Json& json, const ChunkEmbedding& value) {
    Json embedding = Json::array();
    // Each embedding value goes through jsonFloat, while rho128 is written as it is.
    for (const float v : value.embedding256) embedding.push_back(jsonFloat(v));
    json = Json{{"speakerId", value.speakerId},
                {"chunkIndex", value.chunkIndex},
                {"speakerIndex", value.speakerIndex},
                {"startTimeSeconds", value.startTimeSeconds},
                {"endTimeSeconds", value.endTimeSeconds},
                {"embedding256", std::move(embedding)},
                {"rho128", value.rho128}};
}

void from_json(const Json& json, ChunkEmbedding& value) {
    // Fields are read into a temporary and assigned at the end, so if any read throws, value keeps
    // its old contents.
    ChunkEmbedding read;
    read.speakerId = json.at("speakerId").get<std::string>();
    read.chunkIndex = requireInteger(json, "chunkIndex");
    read.speakerIndex = requireInteger(json, "speakerIndex");
    read.startTimeSeconds = requireNumber(json, "startTimeSeconds");
    read.endTimeSeconds = requireNumber(json, "endTimeSeconds");
    read.embedding256 = requireNumbers<float>(json, "embedding256");
    read.rho128 = requireNumbers<double>(json, "rho128");
    value = std::move(read);
}

namespace {

// The stages in reporting order, with the member holding each.
using StageMember = double PipelineTimings::*;
const std::array<std::pair<const char*, StageMember>, 6>& stages() {
    static const std::array<std::pair<const char*, StageMember>, 6> list{{
        {"Model Compilation", &PipelineTimings::modelCompilationSeconds},
        {"Audio Loading", &PipelineTimings::audioLoadingSeconds},
        {"Segmentation", &PipelineTimings::segmentationSeconds},
        {"Embedding Extraction", &PipelineTimings::embeddingExtractionSeconds},
        {"Speaker Clustering", &PipelineTimings::speakerClusteringSeconds},
        {"Post Processing", &PipelineTimings::postProcessingSeconds},
    }};
    return list;
}

// Keys and timingMembers are paired by index, so any reordering must change both together.
constexpr std::array<const char*, 8> timingKeys{
    "modelCompilationSeconds",  "audioLoadingSeconds",   "segmentationSeconds",   "embeddingExtractionSeconds",
    "speakerClusteringSeconds", "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"};

std::array<StageMember, 8> timingMembers() {
    return {&PipelineTimings::modelCompilationSeconds,  &PipelineTimings::audioLoadingSeconds,
            &PipelineTimings::segmentationSeconds,      &PipelineTimings::embeddingExtractionSeconds,
            &PipelineTimings::speakerClusteringSeconds, &PipelineTimings::postProcessingSeconds,
            &PipelineTimings::totalInferenceSeconds,    &PipelineTimings::totalProcessingSeconds};
}

}  // namespace

// The totals are fixed here, and inference counts only segmentation, embedding and clustering.
// Inputs 2, 0, 1, 3, 0.5, 0.5 give an inference total of 4.5 and an overall total of 7. Later
// changes to members do not update them.
PipelineTimings::PipelineTimings(double modelCompilation, double audioLoading, double segmentation,
                                 double embeddingExtraction, double speakerClustering, double postProcessing)
    : modelCompilationSeconds(modelCompilation),
      audioLoadingSeconds(audioLoading),
      segmentationSeconds(segmentation),
      embeddingExtractionSeconds(embeddingExtraction),
      speakerClusteringSeconds(speakerClustering),
      postProcessingSeconds(postProcessing),
      totalInferenceSeconds((segmentation + embeddingExtraction) + speakerClustering),
      totalProcessingSeconds(((((modelCompilation + audioLoading) + segmentation) + embeddingExtraction) + speakerClustering) +
                             postProcessing) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // The negated comparison also rejects NaN, so a zero, negative or NaN total yields an empty
    // map.
    if (!(totalProcessingSeconds > 0)) return percentages;
    for (const auto& [name, member] : stages()) percentages[name] = (this->*member / totalProcessingSeconds) * 100;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto* best = &stages().front();
    // The strict comparison lets the earliest stage win ties and keeps NaN from winning. With all
    // stages at zero the result is "Model Compilation".
    for (const auto& stage : stages())
        if (this->*stage.second > this->*best->second) best = &stage;
    return best->first;
}

void to_json(Json& json, const PipelineTimings& value) {
    json = Json::object();
    const auto members = timingMembers();
    for (std::size_t i = 0; i < timingKeys.size(); ++i) json[timingKeys[i]] = value.*members[i];
}

void from_json(const Json& json, PipelineTimings& value) {
    PipelineTimings read;
    const auto members = timingMembers();
    // The two totals are taken from JSON as stored rather than recomputed. If any read throws,
    // value is left unchanged.
    for (std::size_t i = 0; i < timingKeys.size(); ++i) read.*members[i] = requireNumber(json, timingKeys[i]);
    value = read;
}

}  // namespace vocalith
