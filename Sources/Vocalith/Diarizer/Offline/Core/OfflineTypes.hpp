#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// Rows × columns 32-bit floats in one row-major block: a window's frames × classes or
// frames × local speakers.
struct FrameMatrix {
    int64_t rows = 0;
    int64_t columns = 0;
    std::vector<float> values;

    FrameMatrix() = default;
    FrameMatrix(int64_t rowCount, int64_t columnCount)
        : rows(rowCount), columns(columnCount), values(static_cast<size_t>(rowCount * columnCount), 0.0f) {}

    bool empty() const { return rows == 0 || columns == 0; }
    // Whether `values` holds every one of the rows × columns values its accessors read.
    bool holdsAllValues() const {
        int64_t count = 0;
        return rows >= 0 && columns >= 0 && !__builtin_mul_overflow(rows, columns, &count) &&
               values.size() >= static_cast<uint64_t>(count);
    }
    std::span<float> row(int64_t r) { return {values.data() + r * columns, static_cast<size_t>(columns)}; }
    std::span<const float> row(int64_t r) const { return {values.data() + r * columns, static_cast<size_t>(columns)}; }
    float at(int64_t r, int64_t c) const { return values[static_cast<size_t>(r * columns + c)]; }
    bool operator==(const FrameMatrix&) const = default;
};

// One decoded analysis window, handed from segmentation to embedding extraction.
struct SegmentationChunk {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    FrameMatrix logProbs;        // frames × powerset classes
    FrameMatrix speakerWeights;  // frames × local speakers
};

// Every window of a run.
struct SegmentationOutput {
    std::vector<FrameMatrix> logProbs;
    std::vector<FrameMatrix> speakerWeights;
    int64_t numChunks = 0;
    int64_t numFrames = 0;
    int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;
    double frameDuration = 0;
};

// Refuses, with processingFailed, windows whose matrices hold fewer values than their rows and
// columns promise: they come from callers, and every reader indexes them by rows and columns.
void requireWholeWindows(const SegmentationOutput& segmentation);

// A segmentation chunk handler's answer: keep handing chunks, or hand no further ones.
enum class SegmentationChunkContinuation { proceed, stop };

// One embedded local speaker of one window.
struct TimedEmbedding {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

// The result of VBx, possibly with its labels replaced to meet speaker-count bounds.
struct VBxOutput {
    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;
    std::vector<std::vector<int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<int64_t> originalClusterCount;
};

}  // namespace vocalith
