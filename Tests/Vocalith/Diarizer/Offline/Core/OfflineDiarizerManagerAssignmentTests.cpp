/*
 * Unit tests for the static steps of OfflineDiarizerManager that sit between clustering and
 * output. They cover picking the embeddings fit to train on, turning a VBx or agglomerative result
 * into centroids, assigning embeddings to centroids by cosine, filling the per-window speaker
 * table, building public chunk embeddings and writing the JSON export. Every test feeds small
 * hand-made rows or records built by timed(), so each expected value can be worked out by hand.
 */
#include "Support/ScratchFolder.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Base/Json.hpp"
#include "Vocalith/Shared/FileContents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

using namespace vocalith;
using M = OfflineDiarizerManager;

namespace {

using Rows = std::vector<std::vector<double>>;

// Builds an embedding record with fixed frames, times and rho128. The public-embedding and export
// tests read these exact values back, so changing them means changing those expectations too.
TimedEmbedding timed(int64_t chunk, int64_t speaker, std::vector<float> embedding = std::vector<float>(4, 0.5f)) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.startFrame = 3;
    e.endFrame = 9;
    e.startTime = 0.1;
    e.endTime = 0.25;
    e.embedding256 = std::move(embedding);
    e.rho128 = {0.125, -2.5};
    return e;
}

// Shapes must match exactly, but values only to within 1e-12, since centroids such as 4/3 come
// from division and need not be bit-equal.
void expectRowsNear(const Rows& actual, const Rows& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size());
        for (size_t j = 0; j < actual[i].size(); ++j) EXPECT_NEAR(actual[i][j], expected[i][j], 1e-12) << i << "," << j;
    }
}

}  // namespace

TEST(OfflineEmbeddingAssignmentTest, TrainingEmbeddingsAreTheFiniteOnes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only the first record is all finite; a single NaN or infinity anywhere drops the other two.
    EXPECT_EQ(M::selectTrainingEmbeddings({timed(0, 0), timed(0, 1, {nan, 1}), timed(1, 0, {INFINITY})}), (std::vector<size_t>{0}));
    // When no record is finite, the result is every index rather than an empty list.
    EXPECT_EQ(M::selectTrainingEmbeddings({timed(0, 0, {nan}), timed(0, 1, {nan})}), (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(M::selectTrainingEmbeddings({}).empty());
}

TEST(OfflineEmbeddingAssignmentTest, Centroids) {
    const Rows rows = {{1, 0}, {0, 2}, {3, 0}};
    VBxOutput vbx;
    vbx.gamma = {{1, 0, 0}, {0, 0, 1}, {1, 0, 0}};
    vbx.pi = {0.6, 1e-8, 0.4};
    // Column 0 of gamma covers rows 0 and 2, so its centroid is the mean of {1,0} and {3,0}, which
    // is {2,0}. Column 2 holds row 1 alone. Column 1, with no weight and pi 1e-8, yields no
    // centroid.
    EXPECT_EQ(M::computeCentroids(rows, vbx, {0, 1, 0}), (Rows{{2, 0}, {0, 2}}));

    VBxOutput silent = vbx;
    silent.gamma = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    // Columns 0 and 2 still give one centroid each. Column 0, with no gamma weight left, comes out
    // as zeros. Column 2 is the mean of all three rows: (1+0+3)/3 and (0+2+0)/3.
    expectRowsNear(M::computeCentroids(rows, silent, {}), {{0, 0}, {4.0 / 3, 2.0 / 3}});

    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{9, 9}};
    // A VBx result marked as adjusted hands back its own centroids untouched, whatever the rows.
    EXPECT_EQ(M::computeCentroids(rows, adjusted, {}), adjusted.centroids);

    // Without a usable VBx result: the agglomerative labels, in ascending label order.
    EXPECT_EQ(M::computeCentroids(rows, VBxOutput(), {5, 2, 5}), (Rows{{0, 2}, {2, 0}}));
    // Two labels for three rows give no centroids at all.
    EXPECT_TRUE(M::computeCentroidsFromClusters(rows, {0, 1}).empty());
    // The fallback is a single centroid, the mean of every row, and empty input gives none.
    expectRowsNear(M::computeFallbackCentroids(rows), {{4.0 / 3, 2.0 / 3}});
    EXPECT_TRUE(M::computeFallbackCentroids({}).empty());
}

TEST(OfflineEmbeddingAssignmentTest, AssignmentByCosine) {
    const Rows centroids = {{1, 0}, {0, 1}};
    const struct {
        const char* name;
        Rows embeddings;
        Rows centroids;
        std::vector<int64_t> expected;
    } cases[] = {
        {"nearest direction", {{2, 0.1}, {0.1, -0.1}, {0.1, 5}}, centroids, {0, 0, 1}},
        {"equal similarity keeps the lower index", {{1, 1}}, centroids, {0}},
        {"zeros score 0 everywhere", {{0, 0}}, centroids, {0}},
        {"a zero centroid scores 0", {{-1, -1}}, {{1, 0}, {0, 0}}, {1}},
        {"NaN never wins", {{NAN, 1}}, centroids, {0}},
        {"no centroids", {{1, 1}, {2, 2}}, {}, {0, 0}},
        {"no embeddings", {}, centroids, {}},
    };
    // Worked cases: {0.1,-0.1} scores about 0.707 against {1,0} and -0.707 against {0,1}, so it
    // goes to 0. {-1,-1} scores -0.707 against {1,0} and 0 against the zero centroid, so the zero
    // centroid wins. Where no centroid can win, label 0 is expected.
    for (const auto& c : cases) EXPECT_EQ(M::assignEmbeddings(c.embeddings, c.centroids), c.expected) << c.name;
}

TEST(OfflineEmbeddingAssignmentTest, ChunkAssignmentTable) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 5;
    segmentation.numSpeakers = 3;
    const auto table = M::buildChunkAssignments(segmentation, {timed(0, 0), timed(1, 2), timed(7, 0), timed(2, 1), timed(1, 2), timed(4, 0)},
                                                {1, 0, 1, 4, 2}, 3);
    // There is one row per window (numChunks 5) and one column per local speaker (numSpeakers 3),
    // with -2 marking a slot that has no cluster. The six records take the five labels in order,
    // so timed(4, 0) gets none. timed(7, 0) names a window that the five-row table has no row for.
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0], (std::vector<int64_t>{1, -2, -2}));
    EXPECT_EQ(table[1], (std::vector<int64_t>{-2, -2, 2})) << "a later embedding of one window and speaker wins";
    EXPECT_EQ(table[2], (std::vector<int64_t>{-2, -2, -2})) << "cluster 4 is out of range";
    EXPECT_EQ(table[4], (std::vector<int64_t>{-2, -2, -2})) << "no assignment left";

    // An embedding with a non-finite value took no part in clustering: its speech stays
    // unattributed instead of going to the centroid its NaN scores default to.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN record and the infinite one carry label 0, yet their slots stay -2. Only window 0,
    // speaker 0 receives its cluster 1.
    const auto partly = M::buildChunkAssignments(segmentation, {timed(0, 0), timed(0, 1, {nan, 1, 0, 0}), timed(1, 0, {INFINITY})}, {1, 0, 0}, 3);
    EXPECT_EQ(partly[0], (std::vector<int64_t>{1, -2, -2}));
    EXPECT_EQ(partly[1], (std::vector<int64_t>{-2, -2, -2}));
}

TEST(OfflineEmbeddingAssignmentTest, PublicChunkEmbeddings) {
    const AppLogger logger("OfflineDiarizer");
    const auto chunks = M::buildPublicChunkEmbeddings({timed(0, 1), timed(3, 0)}, {0, 9}, logger);
    ASSERT_EQ(chunks.size(), 2u);
    // A speaker id is "S" followed by the label plus one: label 0 gives S1 and label 9 gives S10.
    EXPECT_EQ(chunks[0].speakerId, "S1");
    EXPECT_EQ(chunks[1].speakerId, "S10");
    EXPECT_EQ(chunks[1].chunkIndex, 3);
    EXPECT_EQ(chunks[0].speakerIndex, 1);
    EXPECT_DOUBLE_EQ(chunks[0].endTimeSeconds, 0.25);
    EXPECT_EQ(chunks[0].rho128, (std::vector<double>{0.125, -2.5}));
    // One record with no labels gives no public embeddings.
    EXPECT_TRUE(M::buildPublicChunkEmbeddings({timed(0, 1)}, {}, logger).empty());
}

TEST(OfflineEmbeddingAssignmentTest, ExportIsReadBackRecordByRecord) {
    testsupport::ScratchFolder folder;
    const std::string path = (folder / "embeddings.json").string();
    std::vector<TimedEmbedding> embeddings;
    for (int i = 0; i < 5; ++i) embeddings.push_back(timed(i, i % 3, {0.95f, -1.5f}));
    // Five records but only three labels, so records 3 and 4 are exported with cluster -1.
    // speakerIndex is i % 3, which makes record 4's value 1.
    M::exportEmbeddings(embeddings, {2, 0, 1}, path);

    const std::string text = FileContents::read(path);
    // The whole export is written on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("0.95"), std::string::npos);
    EXPECT_EQ(text.find("0.949999"), std::string::npos) << "32-bit values in their shortest 32-bit form";
    const Json records = Json::parse(text);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]["cluster"], 2);
    EXPECT_EQ(records[3]["cluster"], -1);
    EXPECT_EQ(records[4]["cluster"], -1);
    EXPECT_EQ(records[4]["chunkIndex"], 4);
    EXPECT_EQ(records[4]["speakerIndex"], 1);
    EXPECT_EQ(records[1]["startFrame"], 3);
    EXPECT_EQ(records[1]["endFrame"], 9);
    EXPECT_DOUBLE_EQ(records[1]["endTime"].get<double>(), 0.25);
    EXPECT_EQ(records[1]["embedding256"].get<std::vector<float>>(), (std::vector<float>{0.95f, -1.5f}));
    EXPECT_EQ(records[1]["rho128"].get<std::vector<double>>(), (std::vector<double>{0.125, -2.5}));

    // The file system's own reason, not a generic input/output error.
    try {
        M::exportEmbeddings(embeddings, {}, (folder / "missing" / "e.json").string());
        ADD_FAILURE() << "written into a missing folder";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
    }
    // A NaN in rho128 makes the export throw invalid_argument, even though the target path is
    // writable.
    embeddings[2].rho128[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(M::exportEmbeddings(embeddings, {}, path), std::invalid_argument);
}
