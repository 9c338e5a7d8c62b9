#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// The second way of decoding long audio: a short probe at the start of the audio decodes the
// chunks after the first on three chunk grids, a fixed rule picks one grid, and the rest of the
// audio is decoded on it, chunk after chunk.
//   A: silence-aligned starts without warm-up prefixes;
//   B: silence-aligned starts that may be decoded with a short warm-up prefix;
//   C: the regular stride grid.
class DualDecodeArbitration {
public:
    enum class Grid { A, B, C };

    // What the probe decoded on one grid.
    struct Candidate {
        std::vector<ChunkTokens> probeResults;
        int64_t tokenCount = 0;
        float confidenceSum = 0;  // added token by token, in order

        void add(ChunkTokens result);
        // The mean confidence; negative infinity without tokens.
        float confidence() const;
    };

    struct Measures {
        int64_t countA = 0;
        int64_t countB = 0;
        int64_t countC = 0;
        float confidenceA = 0;
        float confidenceB = 0;
        float confidenceC = 0;
        float ratioBA = 1;
        float ratioCA = 1;
        float agreement = 1;
    };

    // Half the overlap in whole frames: how far apart two decodes of one token may lie.
    static int64_t agreementToleranceFrames(double overlapSeconds);
    // Tokens of A confirmed by a token of C with the same id at the same probe index within the
    // tolerance; a token of C may confirm several tokens of A.
    static int64_t agreementMatches(const std::vector<ChunkTokens>& a, const std::vector<ChunkTokens>& c,
                                    int64_t toleranceFrames);
    static Measures measure(const Candidate& a, const Candidate& b, const Candidate& c, int64_t toleranceFrames);
    static Grid choose(const Measures& measures);
    // The debug line that records the probe and its outcome.
    static std::string probeLogLine(const Measures& measures, Grid choice);
    static char letter(Grid grid);
};

}  // namespace vocalith
