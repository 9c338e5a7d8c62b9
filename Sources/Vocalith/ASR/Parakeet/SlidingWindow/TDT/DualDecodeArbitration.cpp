#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/DualDecodeArbitration.hpp"

#include "Vocalith/Shared/ASRConstants.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace vocalith {

namespace {

// Thresholds of the grid choice, held and compared in single precision.
constexpr float regularMinimumRatio = 1.15f;
constexpr float regularMinimumAgreement = 0.75f;
constexpr float regularConfidenceBand = 0.03f;
constexpr float warmupTooFewRatio = 0.6f;
constexpr float warmupMaximumRatio = 0.9f;
constexpr float warmupConfidenceGain = 0.001f;

// Shortest text that reads back as the same float, with ".0" after whole numbers.
std::string floatText(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eijnf") == std::string::npos) text += ".0";
    return text;
}

float ratio(int64_t numerator, int64_t denominator) {
    return static_cast<float>(numerator) / static_cast<float>(denominator);
}

}  // namespace

void DualDecodeArbitration::Candidate::add(ChunkTokens result) {
    tokenCount += static_cast<int64_t>(result.size());
    for (const ChunkToken& token : result) confidenceSum += token.confidence;
    probeResults.push_back(std::move(result));
}

float DualDecodeArbitration::Candidate::confidence() const {
    if (tokenCount < 1) return -std::numeric_limits<float>::infinity();
    return confidenceSum / static_cast<float>(tokenCount);
}

int64_t DualDecodeArbitration::agreementToleranceFrames(double overlapSeconds) {
    return static_cast<int64_t>(overlapSeconds / ASRConstants::secondsPerEncoderFrame) / 2;
}

int64_t DualDecodeArbitration::agreementMatches(const std::vector<ChunkTokens>& a, const std::vector<ChunkTokens>& c,
                                                int64_t toleranceFrames) {
    int64_t matches = 0;
    for (size_t index = 0; index < a.size() && index < c.size(); ++index) {
        for (const ChunkToken& token : a[index]) {
            for (const ChunkToken& other : c[index]) {
                if (other.token == token.token && std::llabs(other.timestamp - token.timestamp) <= toleranceFrames) {
                    ++matches;
                    break;
                }
            }
        }
    }
    return matches;
}

DualDecodeArbitration::Measures DualDecodeArbitration::measure(const Candidate& a, const Candidate& b,
                                                               const Candidate& c, int64_t toleranceFrames) {
    Measures measures;
    measures.countA = a.tokenCount;
    measures.countB = b.tokenCount;
    measures.countC = c.tokenCount;
    measures.confidenceA = a.confidence();
    measures.confidenceB = b.confidence();
    measures.confidenceC = c.confidence();
    if (a.tokenCount >= 1) {
        measures.ratioBA = ratio(b.tokenCount, a.tokenCount);
        measures.ratioCA = ratio(c.tokenCount, a.tokenCount);
        measures.agreement = ratio(agreementMatches(a.probeResults, c.probeResults, toleranceFrames), a.tokenCount);
    }
    return measures;
}

DualDecodeArbitration::Grid DualDecodeArbitration::choose(const Measures& m) {
    const float low = m.confidenceA - regularConfidenceBand;
    const float high = m.confidenceA + regularConfidenceBand;
    if (m.ratioCA >= regularMinimumRatio && m.agreement >= regularMinimumAgreement && m.confidenceC >= low &&
        m.confidenceC <= high) {
        return Grid::C;
    }
    if (m.ratioBA < warmupTooFewRatio) return Grid::A;
    if (m.ratioBA <= warmupMaximumRatio && m.confidenceB > m.confidenceA + warmupConfidenceGain) return Grid::B;
    return Grid::A;
}

std::string DualDecodeArbitration::probeLogLine(const Measures& m, Grid choice) {
    return "[dual-decode probe] A=(n=" + std::to_string(m.countA) + ", conf=" + floatText(m.confidenceA) +
           ") B=(n=" + std::to_string(m.countB) + ", conf=" + floatText(m.confidenceB) + ") C=(n=" +
           std::to_string(m.countC) + ", conf=" + floatText(m.confidenceC) + ") B/A=" + floatText(m.ratioBA) +
           " C/A=" + floatText(m.ratioCA) + " C-agree=" + floatText(m.agreement) + " -> " + letter(choice);
}

char DualDecodeArbitration::letter(Grid grid) {
    switch (grid) {
        case Grid::A: return 'A';
        case Grid::B: return 'B';
        case Grid::C: return 'C';
    }
    return 'A';
}

}  // namespace vocalith
