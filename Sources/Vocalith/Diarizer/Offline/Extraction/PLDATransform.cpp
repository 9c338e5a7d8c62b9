/*
 * Projects speaker embeddings into the rho space through a Core ML model, and scores rho vectors
 * by cosine similarity. transform checks every embedding's length, runs a warm-up prediction, then
 * sends the embeddings to transformBatch in slices of at most maxBatchSize, checking for
 * cancellation between slices. transformBatch packs a slice into one aligned array at the array's
 * row stride, runs the model, and splits the flattened `rho` output into one row per embedding.
 */
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace vocalith {

namespace {

// Passes the array as the model's `embeddings` input. A null result is treated by transformBatch
// as a missing output.
std::shared_ptr<coreml::MLFeatureProvider> predictEmbeddings(const coreml::MLModel& model, const coreml::MLMultiArrayPtr& input) {
    const ZeroCopyDiarizerFeatureProvider features({{"embeddings", coreml::MLFeatureValue::multiArray(input)}});
    return model.prediction(features);
}

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          const std::stop_token& stop) const {
    // An empty list returns at once, with no warm-up or model call.
    if (embeddings.empty()) return {};
    // All lengths are checked before any prediction, so one bad embedding fails the whole call
    // rather than leaving a partial result.
    for (const auto& embedding : embeddings) {
        if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(embedding.size()));
        }
    }
    // A failing warm-up is logged at debug level and does not stop the transform; a real model
    // fault still surfaces from transformBatch.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    CancellationError::check(stop);
    // Pointers let transformBatch see a slice of the input without copying the vectors.
    std::vector<const std::vector<float>*> rows;
    rows.reserve(embeddings.size());
    for (const auto& embedding : embeddings) rows.push_back(&embedding);
    std::vector<std::vector<double>> result;
    result.reserve(embeddings.size());
    const auto total = static_cast<int64_t>(rows.size());
    // Example: 70 embeddings run as batches of 32, 32 and 6, and the rows are joined in input
    // order.
    for (int64_t start = 0; start < total; start += maxBatchSize) {
        // Every batch except the first checks for cancellation; the first is covered by the check
        // above.
        if (start > 0) CancellationError::check(stop);
        auto batch = transformBatch(rows.data() + start, std::min(maxBatchSize, total - start));
        std::move(batch.begin(), batch.end(), std::back_inserter(result));
    }
    return result;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, const std::stop_token& stop) const {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    // The single-vector form goes through the list path, so it also gets the warm-up and the
    // cancellation checks.
    auto rows = transform(std::vector<std::vector<float>>{embedding}, stop);
    return rows.empty() ? std::vector<double>() : std::move(rows.front());
}

void PLDATransform::performWarmup() const {
    // The pooled buffer is keyed by dimension, so repeated warm-ups reuse one [1, 256] array.
    // Zeroing one row stride of floats covers the single row, including any alignment padding.
    const auto buffer = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                          {1, embeddingDimension}, coreml::MLMultiArrayDataType::float32);
    std::fill_n(buffer->data<float>(), buffer->strides()[0], 0.0f);
    predictEmbeddings(*pldaRhoModel_, buffer);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<float>* const* embeddings, int64_t count) const {
    // A zero count returns no rows and makes no prediction.
    if (count == 0) return {};
    if (count > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " +
                                                        std::to_string(count));
    }
    const auto input = memoryOptimizer_->createAlignedArray({count, embeddingDimension}, coreml::MLMultiArrayDataType::float32);
    const int64_t rowStride = input->strides()[0];
    // Each embedding starts at j × rowStride, which can exceed 256 when rows are padded for
    // alignment.
    for (int64_t j = 0; j < count; ++j) std::copy(embeddings[j]->begin(), embeddings[j]->end(), input->data<float>() + j * rowStride);

    const auto output = predictEmbeddings(*pldaRhoModel_, input);
    const auto value = output ? output->featureValue("rho") : std::nullopt;
    const auto rho = value ? value->multiArrayValue() : nullptr;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // Example: 32 embeddings need at least 32 × 128 = 4096 values; fewer makes the call fail
    // instead of reading past the output.
    if (rho->count() < count * rhoDimension) {
        throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(rho->count()) + " values for " +
                                                        std::to_string(count) + " embeddings");
    }
    // Read in logical order, whatever the output's strides and element type.
    std::vector<float> values(static_cast<size_t>(rho->count()));
    rho->copyToFloats(values.data());
    std::vector<std::vector<double>> rows(static_cast<size_t>(count));
    // Row j takes values j × 128 up to (j + 1) × 128 of the logical output; any values past count
    // × 128 are ignored.
    for (int64_t j = 0; j < count; ++j) rows[static_cast<size_t>(j)].assign(values.begin() + j * rhoDimension, values.begin() + (j + 1) * rhoDimension);
    return rows;
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    // Wrong-length or mismatched vectors score 0 instead of throwing.
    if (static_cast<int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double denominator = std::sqrt(na) * std::sqrt(nb);
    // A zero vector makes the denominator 0, so the score is 0 rather than NaN.
    return denominator > 0 ? dot / denominator : 0;
}

}  // namespace vocalith
