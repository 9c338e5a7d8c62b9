#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace vocalith {

// 256-value speaker embeddings into the 128-value PLDA space ("rho") through the PldaRho model,
// in batches of at most 32. Also carries psi, the PLDA space's per-dimension variance that VBx
// reads. Copies share the model and the buffer pool.
class PLDATransform {
public:
    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    // One rho per embedding, in order; every embedding must hold 256 values. Runs a warm-up
    // prediction first (a failing one is only logged).
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               const std::stop_token& stop = {}) const;
    std::vector<double> transform(const std::vector<float>& embedding, const std::stop_token& stop = {}) const;

    // Cosine similarity of two rho vectors (0 unless both hold 128 values and neither is zero).
    static double score(const std::vector<double>& a, const std::vector<double>& b);

    const std::vector<double>& psi() const { return psi_; }
    const std::vector<double>& phiParameters() const { return psi_; }

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(const std::vector<float>* const* embeddings, int64_t count) const;

    std::shared_ptr<coreml::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace vocalith
