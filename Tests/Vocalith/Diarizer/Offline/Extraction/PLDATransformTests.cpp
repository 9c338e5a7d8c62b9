/*
 * Checks PLDATransform, which feeds 256-value embeddings through the rho model with psi to get
 * 128-value vectors, one by one or as a list, and scores pairs of those vectors. pldaModel writes
 * and loads the rho bundle once into function-local statics that every test shares. Tests check
 * order and scale invariance, size errors, cancellation and the score's edge cases.
 */
#include "Support/OfflineDiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::OfflineDiarizerTestBundles;

namespace {

std::shared_ptr<coreml::MLModel> pldaModel() {
    // Both statics are initialised once, so the bundle is written and loaded on the first call
    // only; the folder lives until program exit.
    static testsupport::ScratchFolder folder("offline-plda");
    static const auto model = [] {
        OfflineDiarizerTestBundles::writePldaRho(folder / "PldaRho.mlmodelc");
        return coreml::MLModel::load(folder / "PldaRho.mlmodelc");
    }();
    return model;
}

std::vector<float> scaled(std::vector<float> v, float factor) {
    for (float& x : v) x *= factor;
    return v;
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

}  // namespace

TEST(PLDATransformTest, BatchesKeepTheOrderAndOneVoiceMapsToOnePoint) {
    const PLDATransform plda(pldaModel(), std::vector<double>(128, 1.0));
    std::vector<std::vector<float>> embeddings;
    // 33 embeddings cycle through three voices while their scale grows from 1 to 33.
    for (int i = 0; i < 33; ++i) embeddings.push_back(scaled(DiarizerTestBundles::voiceDirection(i % 3), 1.0f + static_cast<float>(i)));
    const auto rho = plda.transform(embeddings);
    ASSERT_EQ(rho.size(), 33u);
    for (size_t i = 0; i < 33; ++i) {
        ASSERT_EQ(rho[i].size(), 128u);
        // Every embedding lands within 1e-3 of the first one of its voice, whatever its scale.
        EXPECT_LT(distance(rho[i], rho[i % 3]), 1e-3) << "a voice at any loudness lands on one point";
    }
    // Different voices stay more than 20 apart.
    EXPECT_GT(distance(rho[0], rho[1]), 20.0);
    // The single-embedding overload returns exactly the list result for the same input.
    EXPECT_EQ(plda.transform(embeddings[32]), rho[32]);
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
}

TEST(PLDATransformTest, SizesAreChecked) {
    // Size errors are raised even with an empty psi.
    const PLDATransform plda(pldaModel(), {});
    std::vector<std::vector<float>> embeddings(3, std::vector<float>(256, 1.0f));
    // One 255-value entry in the list is enough to refuse the whole call, and the message reports
    // that size.
    embeddings[2].resize(255);
    const struct {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"list", [&] { plda.transform(embeddings); }, "Expected 256-dim embeddings, got 255"},
        {"single", [&] { plda.transform(std::vector<float>(512, 1.0f)); }, "Expected 256-dim embedding, got 512"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::invalidConfiguration) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
    std::stop_source stop;
    stop.request_stop();
    // A token whose stop was already requested makes transform throw CancellationError.
    EXPECT_THROW(plda.transform(std::vector<std::vector<float>>(2, std::vector<float>(256, 1.0f)), stop.get_token()), CancellationError);
}

TEST(PLDATransformTest, Score) {
    std::vector<double> a(128, 0.0), zeros(128, 0.0);
    a[3] = 2;
    // A nonzero vector scored against itself gives 1.
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    // A zero vector gives exactly 0.
    EXPECT_EQ(PLDATransform::score(a, zeros), 0.0);
    // Vectors of 127 rather than 128 values score exactly 0.
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
}
