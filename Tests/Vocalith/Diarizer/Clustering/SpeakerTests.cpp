/*
 * Tests for the Speaker record: how it is built with default values and normalised, equality and
 * hashing by id, the raw-embedding history capped at 50 entries, recalculating the mean, merging
 * two speakers, converting to SendableSpeaker, and a JSON round trip that stores dates as seconds
 * from a reference epoch. The helpers build unit axis vectors, and speakers whose history entries
 * are one second apart, counted from a fixed base time. Every test builds its own Speaker values,
 * so no state is shared between tests.
 */
#include "Vocalith/Diarizer/Clustering/Speaker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using namespace vocalith;

namespace {

using namespace std::chrono_literals;

// Builds a unit vector with a single 1 at index i; i must be below size, or the write goes out of
// bounds.
std::vector<float> axis(size_t i, size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[i] = 1.0f;
    return v;
}

// A fixed instant 800000000 s past the reference epoch. The JSON tests compare the serialised
// dates against this exact number plus their offsets.
const SpeakerTime base = dateFromReferenceSeconds(800000000.0);

// A speaker with `count` history entries stamped base + offset + k seconds, named "<tag><k>".
Speaker withHistory(const std::string& id, size_t count, std::chrono::seconds offset, const std::string& tag) {
    // The starting embedding does not matter here. The history entries cycle through the first
    // eight axes (k % 8), and their timestamps rise one second per entry, so ordering by time
    // during a merge has no ties.
    Speaker speaker(id, std::nullopt, axis(0));
    for (size_t k = 0; k < count; ++k)
        speaker.rawEmbeddings.emplace_back(tag + std::to_string(k), axis(k % 8), base + offset + std::chrono::seconds(k));
    return speaker;
}

}  // namespace

// A speaker without an id gets a generated 36-character id and takes that id as its name. The
// embedding {3, 4} is divided by its magnitude 5, which gives {0.6, 0.8}.
TEST(SpeakerTest, InitialisationNormalisesAndFillsDefaults) {
    const Speaker anonymous(std::nullopt, std::nullopt, std::vector<float>{3, 4});
    EXPECT_EQ(anonymous.id().size(), 36u);
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_FLOAT_EQ(anonymous.currentEmbedding[0], 0.6f);
    EXPECT_FLOAT_EQ(anonymous.currentEmbedding[1], 0.8f);
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);

    // Equality and std::hash look only at the id, so two speakers named differently are equal. The
    // sendable forms differ because they carry the names, yet they still hash alike.
    const Speaker a("7", "Ana", axis(0)), b("7", "Bo", axis(1));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
    EXPECT_NE(a.toSendable(), b.toSendable());
    EXPECT_EQ(std::hash<SendableSpeaker>{}(a.toSendable()), std::hash<SendableSpeaker>{}(b.toSendable()));
}

// The gate on an update is strict: a vector whose sum of squares is exactly 0.01 is refused and
// leaves the count and duration alone. 0.06² + 0.0806² ≈ 0.0101 is just above the gate and is
// accepted.
TEST(SpeakerTest, HistoryIgnoresWeakEmbeddingsAndStaysBounded) {
    Speaker speaker("1", std::nullopt, axis(0));
    std::vector<float> weak(256, 0.0f);
    weak[0] = 0.06f;  // sum of squares exactly 0.01 in float: ignored
    weak[1] = 0.08f;
    speaker.updateMainEmbedding(2.0f, weak, "W", 0.9f);
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_EQ(speaker.duration, 0.0f);
    weak[1] = 0.0806f;
    speaker.updateMainEmbedding(2.0f, weak, "W", 0.9f);
    EXPECT_EQ(speaker.updateCount, 2);

    // On an empty history the update leaves exactly the new direction.
    Speaker fresh("2", std::nullopt, axis(5));
    fresh.updateMainEmbedding(1.0f, axis(9), "S", 0.9f);
    EXPECT_EQ(fresh.currentEmbedding, axis(9));

    // Adding past 50 evicts from the front, oldest first, so after 60 additions the first entry
    // left is E10.
    for (int k = 0; k < 60; ++k) speaker.addRawEmbedding(RawEmbedding("E" + std::to_string(k), axis(1), base));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, "E10");
}

// The 128-long entry is skipped when the mean is taken. axis(0) and axis(1) average to {0.5, 0.5},
// which normalises to sqrt(0.5) in each component.
TEST(SpeakerTest, MeanSkipsOtherLengthsAndRemovalRecalculates) {
    Speaker speaker("1", std::nullopt, axis(7));
    speaker.rawEmbeddings.emplace_back("a", axis(0), base);
    speaker.rawEmbeddings.emplace_back("b", axis(1), base);
    speaker.rawEmbeddings.emplace_back("short", axis(2, 128), base);
    const auto before = speaker.updatedAt;
    speaker.recalculateMainEmbedding();
    EXPECT_NEAR(speaker.currentEmbedding[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(speaker.currentEmbedding[1], std::sqrt(0.5f), 1e-6f);
    EXPECT_GE(speaker.updatedAt, before);

    // Removing an entry recalculates the mean from what is left. Only "b" still has the matching
    // length, so the embedding becomes exactly axis(1). Removing the same id a second time returns
    // an empty optional.
    EXPECT_EQ(speaker.removeRawEmbedding("a")->segmentId, "a");
    EXPECT_EQ(speaker.currentEmbedding, axis(1));
    EXPECT_FALSE(speaker.removeRawEmbedding("a"));

    // With no history, a recalculation changes nothing: both the embedding and updatedAt stay as
    // they were.
    Speaker empty("2", std::nullopt, axis(3));
    empty.updatedAt = base;
    empty.recalculateMainEmbedding();
    EXPECT_EQ(empty.updatedAt, base);
    EXPECT_EQ(empty.currentEmbedding, axis(3));
}

TEST(SpeakerTest, MergingKeepsTheNewestFiftyOldestFirst) {
    const struct {
        size_t mine, theirs;
        std::chrono::seconds theirOffset;
        std::string front, back;
    } cases[] = {
        {20, 25, 100s, "m0", "t24"},   // fits: this record's entries first, order kept
        {30, 30, 100s, "m10", "t29"},  // over 50: the newest 50 by time
        {30, 30, -100s, "t10", "m29"},  // the other's entries are older
    };
    // Trace for case 2: the entries mine m0..m29 sit at 0..29 s and theirs t0..t29 at 100..129 s.
    // Of these 60, the 10 oldest (m0..m9) are dropped. In case 3 the entries of theirs are the
    // older ones, so t0..t9 go and the list ends with m29.
    for (const auto& c : cases) {
        Speaker mine = withHistory("1", c.mine, 0s, "m");
        const Speaker theirs = withHistory("2", c.theirs, c.theirOffset, "t");
        mine.mergeWith(theirs);
        const size_t expected = std::min<size_t>(c.mine + c.theirs, 50);
        ASSERT_EQ(mine.rawEmbeddings.size(), expected);
        EXPECT_EQ(mine.rawEmbeddings.front().segmentId, c.front);
        EXPECT_EQ(mine.rawEmbeddings.back().segmentId, c.back);
        // Each side starts with an updateCount of 1, and a merge adds the two counts. With no new
        // name given, the name stays "1", the id-derived default.
        EXPECT_EQ(mine.updateCount, 2);
        EXPECT_EQ(mine.name, "1");
    }

    // After a cut to 50, the next entry evicts the oldest one, not the newest.
    Speaker mine = withHistory("1", 30, 0s, "m");
    mine.mergeWith(withHistory("2", 30, 100s, "t"), "Merged");
    EXPECT_EQ(mine.name, "Merged");
    // After the cut, the list holds m10..m29 and t0..t29. The new entry is the newest by time, so
    // it pushes out m10, leaving m11 at the front and t29 just before "new".
    mine.addRawEmbedding(RawEmbedding("new", axis(3), base + 1000s));
    EXPECT_EQ(mine.rawEmbeddings.size(), 50u);
    EXPECT_EQ(mine.rawEmbeddings.front().segmentId, "m11");
    EXPECT_EQ(mine.rawEmbeddings[48].segmentId, "t29");
    EXPECT_EQ(mine.rawEmbeddings.back().segmentId, "new");
}

TEST(SpeakerTest, SendableIdsAndLabels) {
    const struct {
        const char* id;
        std::optional<int64_t> number;  // nothing: a hash-derived, non-negative number
    } cases[] = {{"12", 12}, {"0012", 12}, {"+12", 12}, {"-3", -3}, {"007", 7}, {"12a", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
                 {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}};
    // An id that parses as a whole signed decimal number within int64, with leading zeros or a '+'
    // allowed, becomes that number. Any other id, including the empty one and one just past
    // INT64_MAX, falls back to a hashed value that is never negative.
    for (const auto& c : cases) {
        const SendableSpeaker sendable(Speaker(c.id, "name", axis(0)));
        if (c.number) {
            EXPECT_EQ(sendable.id, *c.number) << c.id;
        } else {
            EXPECT_GE(sendable.id, 0) << c.id;
        }
    }
    // An empty name makes the label fall back to "Speaker #" followed by the numeric id.
    EXPECT_EQ(SendableSpeaker(3, "", 0, {}, base, base).label(), "Speaker #3");
    EXPECT_EQ(SendableSpeaker(3, "Ana", 0, {}, base, base).label(), "Ana");
}

TEST(SpeakerTest, JsonRoundTripWithReferenceDates) {
    Speaker speaker("4", "Dana", axis(2), 12.5f, base, base + 30s, true);
    speaker.updateCount = 9;
    speaker.rawEmbeddings.emplace_back("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", axis(2), base + 10s);
    // Converting implicitly to Json writes the dates as plain seconds from the reference epoch.
    const Json json = speaker;
    EXPECT_EQ(json["createdAt"], 800000000.0);
    EXPECT_EQ(json["updatedAt"], 800000030.0);
    EXPECT_EQ(json["rawEmbeddings"][0]["timestamp"], 800000010.0);
    EXPECT_EQ(json["rawEmbeddings"][0]["segmentId"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Pins where the reference epoch sits relative to the Unix epoch that
    // std::chrono::system_clock uses.
    EXPECT_EQ(secondsSinceReferenceDate(std::chrono::system_clock::from_time_t(978307200)), 0.0);

    // The record goes through dumped text and back, so the test covers the text form as well as
    // the Json tree.
    const Speaker back = speakerFromJson(Json::parse(dumpJson(json)));
    EXPECT_EQ(back.id(), "4");
    EXPECT_EQ(back.name, "Dana");
    EXPECT_EQ(back.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(back.duration, 12.5f);
    EXPECT_EQ(back.createdAt, speaker.createdAt);
    EXPECT_EQ(back.updatedAt, speaker.updatedAt);
    EXPECT_EQ(back.updateCount, 9);
    ASSERT_EQ(back.rawEmbeddings.size(), 1u);
    EXPECT_EQ(back.rawEmbeddings[0].timestamp, base + 10s);
    EXPECT_TRUE(back.isPermanent);

    // Read exactly as written: no normalisation, no cap.
    Json raw = json;
    raw["currentEmbedding"] = {3.0, 4.0};
    EXPECT_EQ(speakerFromJson(raw).currentEmbedding, (std::vector<float>{3.0f, 4.0f}));

    // Each of these keys is required, and loading without it throws a Json exception.
    for (const char* key : {"isPermanent", "id", "rawEmbeddings", "createdAt"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(speakerFromJson(missing), Json::exception) << key;
    }
    const struct {
        const char* key;
        Json value;
    } wrongTypes[] = {{"updateCount", 1.5}, {"duration", "long"}, {"isPermanent", 1}, {"currentEmbedding", Json::array({"a"})}, {"createdAt", true}};
    for (const auto& c : wrongTypes) {
        Json wrong = json;
        wrong[c.key] = c.value;
        EXPECT_THROW(speakerFromJson(wrong), Json::exception) << c.key;
    }
}

// A stored record with dates no clock holds is refused naming the member; counts at the
// largest value stay there through an update and a merge instead of wrapping.
TEST(SpeakerTest, HostileNumbersInARecordAreRefusedOrSaturate) {
    Speaker speaker("4", "Dana", axis(2), 12.5f, base, base + 30s, true);
    speaker.rawEmbeddings.emplace_back("E", axis(2), base + 10s);
    const Json json = speaker;
    // All three values lie outside the range of dates the clock can hold. The exception message
    // must name the member that failed.
    for (const auto& [key, value] : {std::pair{"createdAt", 1e300}, std::pair{"updatedAt", -1e300}, std::pair{"createdAt", 9e9}}) {
        Json hostile = json;
        hostile[key] = value;
        try {
            speakerFromJson(hostile);
            ADD_FAILURE() << key << " " << value << " loaded";
        } catch (const Json::out_of_range& error) {
            EXPECT_NE(std::string(error.what()).find(std::string("member \"") + key + "\" is no date"), std::string::npos) << error.what();
        }
    }
    Json hostileStamp = json;
    // The same range check covers the timestamp of each history entry.
    hostileStamp["rawEmbeddings"][0]["timestamp"] = 1e300;
    EXPECT_THROW(speakerFromJson(hostileStamp), Json::out_of_range);

    Json largest = json;
    largest["updateCount"] = std::numeric_limits<int64_t>::max();
    Speaker counted = speakerFromJson(largest);
    // An accepted update would add one to the count and a merge would add the other record's
    // count. Both must stop at INT64_MAX.
    counted.updateMainEmbedding(2.0f, axis(3), "U", 0.9f);
    EXPECT_EQ(counted.updateCount, std::numeric_limits<int64_t>::max());
    counted.mergeWith(speakerFromJson(largest));
    EXPECT_EQ(counted.updateCount, std::numeric_limits<int64_t>::max());
}
