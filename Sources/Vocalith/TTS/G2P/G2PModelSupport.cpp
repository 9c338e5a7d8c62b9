/*
 * Holds the non-template helpers that the grapheme-to-phoneme models share. They cover loading
 * that tolerates CI, building an int32 input row, extracting a named array output, and greedy
 * selection at the decoder's last position. Each `fail` callback throws the calling model's own
 * error, so failures are reported in that model's terms.
 */
#include "Vocalith/TTS/G2P/G2PModelSupport.hpp"

#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include <cstdlib>
#include <cstring>

namespace vocalith::G2PModelSupport {

using coreml::MLMultiArray;

bool loadUnlessCI(const std::function<void()>& load, const AppLogger& logger, const std::string& warning) {
    try {
        load();
        return true;
    } catch (const std::exception&) {
        // When CI is not set, the original exception propagates unchanged.
        if (std::getenv("CI") == nullptr) throw;
        logger.warning(warning);
        return false;
    }
}

coreml::MLMultiArrayPtr int32Row(const std::vector<int32_t>& values) {
    auto row = MLMultiArray::make({1, static_cast<int64_t>(values.size())}, coreml::MLMultiArrayDataType::int32);
    // Copies values.size() int32 values into the new [1, n] array; an empty vector copies nothing.
    std::memcpy(row->data<int32_t>(), values.data(), values.size() * sizeof(int32_t));
    return row;
}

coreml::MLFeatureValue predictedArray(const coreml::MLModel& model, const coreml::MLFeatureProvider& input,
                                      const std::string& output, const Failure& fail) {
    coreml::MLMultiArrayPtr array;
    try {
        // A thrown prediction error and a missing output, whether absent or not an array, both end
        // in `fail`.
        array = arrayOutput(*model.prediction(input), output);
    } catch (const std::exception&) {
        fail();
    }
    if (!array) fail();
    return coreml::MLFeatureValue::multiArray(std::move(array));
}

int32_t lastPositionArgmax(const coreml::MLModel& decoder, const coreml::MLFeatureProvider& input, int64_t n,
                           const AppLogger& logger, const Failure& fail) {
    const coreml::MLMultiArrayPtr logits = predictedArray(decoder, input, "logits", fail).multiArrayValue();
    const std::vector<int64_t>& shape = logits->shape();
    if (shape.empty()) {
        logger.error("Decoder logits have no dimensions");
        fail();
    }
    const int64_t vocabulary = shape.back();
    // At least n × V values make the last read, (n − 1) × V + V − 1, fall in range. For n = 3 and
    // V = 50, 150 values are needed, and indices 100 to 149 are read.
    if (logits->count() < n * vocabulary) {
        logger.error("Decoder logits hold " + std::to_string(logits->count()) + " values, fewer than " + std::to_string(n) +
                     " positions of " + std::to_string(vocabulary));
        fail();
    }
    float best = -std::numeric_limits<float>::infinity();
    int64_t pick = 0;
    const int64_t row = (n - 1) * vocabulary;
    for (int64_t v = 0; v < vocabulary; ++v) {
        const float value = logits->floatValue(row + v);
        // Strict comparison keeps the first of equal maxima. If no value exceeds negative
        // infinity, as with all-NaN logits, pick stays 0.
        if (value > best) {
            best = value;
            pick = v;
        }
    }
    return static_cast<int32_t>(pick);
}

}  // namespace vocalith::G2PModelSupport
