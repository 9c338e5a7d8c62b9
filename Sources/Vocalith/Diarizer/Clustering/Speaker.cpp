/*
 * Keeps speaker voice profiles. Each Speaker holds a history of unit-length segment embeddings,
 * capped at 50 by addRawEmbedding and mergeWith, and its main embedding is recomputed as the
 * normalized mean of that history whenever entries are added, removed or merged in. New
 * observations enter through updateMainEmbedding, which appends to the history and then blends the
 * fresh mean with the new vector. Speakers and their histories convert to and from JSON, with
 * dates written as seconds from a fixed reference date. SendableSpeaker gives a copy with a 64-bit
 * integer id derived from the string id.
 */
#include "Vocalith/Diarizer/Clustering/Speaker.hpp"

#include "Vocalith/Shared/UUID.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vocalith {

namespace {

// The reference date's distance in seconds from the system clock's epoch; adding or subtracting it
// converts between the clock's count and the stored seconds.
constexpr double referenceDateUnixSeconds = 978307200.0;

float sumOfSquares(std::span<const float> values) {
    float sum = 0;
    for (const float v : values) sum += v * v;
    return sum;
}

// Embeddings this weak carry no direction worth keeping.
bool isUsable(std::span<const float> embedding) { return sumOfSquares(embedding) > 0.01f; }

// A stored date member: seconds the clock's nanoseconds hold (some 250 years either side of
// the reference date), else an error naming the member.
SpeakerTime dateMember(const Json& json, const char* key) {
    // 8e9 seconds plus the reference offset is about 8.98e9 seconds, below the roughly 9.22e9
    // seconds that signed 64-bit nanoseconds reach.
    constexpr double limit = 8e9;
    const double seconds = requireNumber(json, key);
    // The check is negated so that NaN, for which every comparison is false, is rejected along
    // with values that are too large.
    if (!(std::abs(seconds) < limit))
        throw Json::out_of_range::create(406, std::string("member \"") + key + "\" is no date: " + json.at(key).dump(), &json.at(key));
    return dateFromReferenceSeconds(seconds);
}

// Counts stop at the largest value rather than wrap.
int64_t saturatingSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    // __builtin_add_overflow reports overflow, and the sign of b then picks the bound, e.g.
    // INT64_MAX plus 1 stays INT64_MAX.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

}  // namespace

double secondsSinceReferenceDate(SpeakerTime time) {
    // The clock's count becomes seconds as a double before the offset is taken away, so a time at
    // the reference date gives 0.
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceDateUnixSeconds;
}

SpeakerTime dateFromReferenceSeconds(double seconds) {
    // The offset is added back first; duration_cast then truncates the double seconds toward zero
    // at the clock's tick.
    const std::chrono::duration<double> sinceEpoch(seconds + referenceDateUnixSeconds);
    return SpeakerTime(std::chrono::duration_cast<SpeakerTime::duration>(sinceEpoch));
}

RawEmbedding::RawEmbedding(std::string segmentId, std::span<const float> embedding, SpeakerTime timestamp)
    : segmentId(std::move(segmentId)), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

std::vector<RawEmbedding> RawEmbedding::keepNewest(std::vector<RawEmbedding> history, std::size_t capacity) {
    // A history already within capacity comes back untouched, even if its timestamps are out of
    // order.
    if (history.size() <= capacity) return history;
    // The stable sort keeps equal timestamps in input order, and the erase drops the front, e.g.
    // 60 entries at capacity 50 lose their 10 oldest.
    std::stable_sort(history.begin(), history.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(capacity));
    return history;
}

void to_json(Json& json, const RawEmbedding& value) {
    Json embedding = Json::array();
    for (const float v : value.embedding) embedding.push_back(jsonFloat(v));
    json = Json{{"segmentId", value.segmentId},
                {"embedding", std::move(embedding)},
                {"timestamp", secondsSinceReferenceDate(value.timestamp)}};
}

RawEmbedding rawEmbeddingFromJson(const Json& json) {
    // The entry is built with an empty embedding and then given the stored numbers, so they are
    // not normalized again.
    RawEmbedding entry(json.at("segmentId").get<std::string>(), {}, dateMember(json, "timestamp"));
    entry.embedding = requireNumbers<float>(json, "embedding");
    return entry;
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
                 float duration, std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt, bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)), duration(duration), isPermanent(isPermanent) {
    // One `now` serves both dates, so a new speaker's createdAt and updatedAt are equal unless
    // given.
    const SpeakerTime now = std::chrono::system_clock::now();
    // Without an id a fresh UUID string is made, and the name then falls back to that id.
    id_ = id ? std::move(*id) : makeUUIDString();
    this->name = name ? std::move(*name) : id_;
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding, const std::string& segmentId,
                                  float alpha) {
    // A weak embedding changes nothing: no history entry, no duration, no update count.
    if (!isUsable(embedding)) return;
    const std::vector<float> unit = VDSPOperations::l2Normalize(embedding);
    // Adding the entry already resets currentEmbedding to the history mean, so the blend below
    // starts from that mean, not from the previous main embedding.
    addRawEmbedding(RawEmbedding(segmentId, unit, std::chrono::system_clock::now()));
    if (currentEmbedding.size() == unit.size()) {
        // With alpha 0.9 the result is 90% mean and 10% new vector, then renormalized; a length
        // mismatch skips the blend, but duration and counters still change.
        for (std::size_t i = 0; i < unit.size(); ++i) currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * unit[i];
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = std::chrono::system_clock::now();
    // updateCount stops at the int64 maximum instead of wrapping.
    updateCount = saturatingSum(updateCount, 1);
}

void Speaker::addRawEmbedding(RawEmbedding entry) {
    if (!isUsable(entry.embedding)) return;
    // A full history drops its first entry, which is the oldest when entries arrived in time order
    // or passed through keepNewest.
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(std::move(entry));
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId) {
    // Only the first entry with this segment id is removed; an emptied history leaves
    // currentEmbedding as it was, since unitMean then returns nothing.
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = std::move(*found);
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    // unitMean skips entries whose length differs from the first entry's; with no usable entries
    // both the main embedding and updatedAt stay unchanged.
    auto mean = unitMean(rawEmbeddings, [](const RawEmbedding& entry) -> const std::vector<float>& { return entry.embedding; });
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = std::chrono::system_clock::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // Own entries come first, so at equal timestamps the stable sort in keepNewest keeps them
    // ahead of the other's; only the 50 newest survive.
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    rawEmbeddings = RawEmbedding::keepNewest(std::move(combined), maxRawEmbeddings);
    duration += other.duration;
    if (keepName) name = *keepName;
    // The other speaker's main embedding is not used directly: the new one is the mean of the
    // merged history.
    recalculateMainEmbedding();
    updatedAt = std::chrono::system_clock::now();
    updateCount = saturatingSum(updateCount, other.updateCount);
}

std::optional<int64_t> Speaker::numericId(std::string_view id) {
    std::string_view digits = id;
    bool negative = false;
    // A single leading sign is allowed: "+007" gives 7, while "-", "", "1.5" or "+-1" give
    // nothing.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the smallest 64-bit value fits too.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    // from_chars reports an out-of-range error for values beyond 64 bits, so "9223372036854775808"
    // gives nothing while "-9223372036854775808" still fits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void to_json(Json& json, const Speaker& value) {
    Json embedding = Json::array();
    for (const float v : value.currentEmbedding) embedding.push_back(jsonFloat(v));
    json = Json{{"id", value.id()},
                {"name", value.name},
                {"currentEmbedding", std::move(embedding)},
                {"duration", jsonFloat(value.duration)},
                {"createdAt", secondsSinceReferenceDate(value.createdAt)},
                {"updatedAt", secondsSinceReferenceDate(value.updatedAt)},
                {"updateCount", value.updateCount},
                {"rawEmbeddings", value.rawEmbeddings},
                {"isPermanent", value.isPermanent}};
}

Speaker speakerFromJson(const Json& json) {
    // The constructor's defaults are overwritten by the lines below; the embedding it builds from
    // an empty span is replaced.
    Speaker speaker(json.at("id").get<std::string>(), json.at("name").get<std::string>(), {});
    speaker.currentEmbedding = requireNumbers<float>(json, "currentEmbedding");
    speaker.duration = static_cast<float>(requireNumber(json, "duration"));
    speaker.createdAt = dateMember(json, "createdAt");
    speaker.updatedAt = dateMember(json, "updatedAt");
    speaker.updateCount = requireInteger(json, "updateCount");
    const Json& history = json.at("rawEmbeddings");
    if (!history.is_array()) throw Json::type_error::create(302, "member \"rawEmbeddings\" must be an array", &history);
    // History entries are appended directly, bypassing addRawEmbedding, so neither the 50-entry
    // cap nor a mean recomputation applies.
    for (const Json& entry : history) speaker.rawEmbeddings.push_back(rawEmbeddingFromJson(entry));
    speaker.isPermanent = json.at("isPermanent").get<bool>();
    return speaker;
}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id(0),
      name(speaker.name),
      duration(speaker.duration),
      mainEmbedding(speaker.currentEmbedding),
      createdAt(speaker.createdAt),
      updatedAt(speaker.updatedAt) {
    // A numeric string id such as "12" becomes 12 directly.
    if (const auto numeric = Speaker::numericId(speaker.id())) {
        id = *numeric;
        return;
    }
    // Non-numeric ids get a non-negative number derived from their text.
    const auto hash = static_cast<int64_t>(std::hash<std::string>{}(speaker.id()));
    // llabs of the smallest int64 would overflow, so that one hash value maps to the maximum
    // instead; e.g. a hash read as -5 gives 5.
    id = hash == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : std::llabs(hash);
}

SendableSpeaker::SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerTime createdAt, SpeakerTime updatedAt)
    : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)), createdAt(createdAt),
      updatedAt(updatedAt) {}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace vocalith
