#pragma once

#include "Base/Json.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

using SpeakerTime = std::chrono::system_clock::time_point;

// One segment's unit-length embedding in a speaker's history.
struct RawEmbedding {
    RawEmbedding(std::string segmentId, std::span<const float> embedding, SpeakerTime timestamp);

    std::string segmentId;  // upper-case UUID text
    std::vector<float> embedding;
    SpeakerTime timestamp;

    // The `capacity` newest entries of a history, oldest first (ties keep their order), so that
    // the next addition to a full history evicts the oldest entry.
    static std::vector<RawEmbedding> keepNewest(std::vector<RawEmbedding> history, std::size_t capacity);
};

void to_json(Json& json, const RawEmbedding& value);
RawEmbedding rawEmbeddingFromJson(const Json& json);

struct SendableSpeaker;

// The element-wise mean, made unit length, of the embeddings (`embeddingOf(item)`) whose length
// is the first one's; nothing when there are none or the first is empty.
template <typename Range, typename EmbeddingOf>
std::optional<std::vector<float>> unitMean(const Range& items, EmbeddingOf embeddingOf);

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// A known speaker: its main embedding, the bounded history it is the mean of, and how much
// speech it has. Equal when the ids are equal.
class Speaker {
public:
    static constexpr std::size_t maxRawEmbeddings = 50;

    Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
            float duration = 0, std::optional<SpeakerTime> createdAt = std::nullopt,
            std::optional<SpeakerTime> updatedAt = std::nullopt, bool isPermanent = false);

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    SpeakerTime createdAt;
    SpeakerTime updatedAt;
    int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Folds one observation in: history entry, mean, then a moving average weighted `alpha`
    // towards the mean. Embeddings with a sum of squares of 0.01 or less are ignored.
    void updateMainEmbedding(float duration, std::span<const float> embedding, const std::string& segmentId, float alpha);
    void addRawEmbedding(RawEmbedding entry);
    std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId);
    void recalculateMainEmbedding();
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    bool operator==(const Speaker& other) const { return id_ == other.id_; }

    // The value of an id that is an optional sign followed by decimal digits fitting 64 bits.
    static std::optional<int64_t> numericId(std::string_view id);

private:
    std::string id_;
};

void to_json(Json& json, const Speaker& value);
// Every key is required; values are stored exactly as read.
Speaker speakerFromJson(const Json& json);

// A read-only copy of a speaker with an integer identity.
struct SendableSpeaker {
    explicit SendableSpeaker(const Speaker& speaker);
    SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, SpeakerTime createdAt,
                    SpeakerTime updatedAt);

    int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    SpeakerTime createdAt;
    SpeakerTime updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;
    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

// Dates travel as seconds since 00:00:00 UTC on 1 January 2001.
double secondsSinceReferenceDate(SpeakerTime time);
SpeakerTime dateFromReferenceSeconds(double seconds);

template <typename Range, typename EmbeddingOf>
std::optional<std::vector<float>> unitMean(const Range& items, EmbeddingOf embeddingOf) {
    if (std::empty(items)) return std::nullopt;
    const std::size_t n = embeddingOf(*std::begin(items)).size();
    if (n == 0) return std::nullopt;
    std::vector<float> sum(n, 0.0f);
    float count = 0;
    for (const auto& item : items) {
        const auto& embedding = embeddingOf(item);
        if (embedding.size() != n) continue;
        for (std::size_t i = 0; i < n; ++i) sum[i] += embedding[i];
        count += 1;
    }
    for (float& v : sum) v /= count;
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace vocalith

template <>
struct std::hash<vocalith::Speaker> {
    std::size_t operator()(const vocalith::Speaker& speaker) const noexcept { return std::hash<std::string>{}(speaker.id()); }
};

template <>
struct std::hash<vocalith::SendableSpeaker> {
    std::size_t operator()(const vocalith::SendableSpeaker& speaker) const noexcept { return std::hash<int64_t>{}(speaker.id); }
};
