#pragma once

#include <vector>

namespace vocalith {

// Limits of greedy TDT decoding. A plain value: every field is stored as given, unchecked.
struct TdtConfig {
    // Carried along; the decoder applies predicted durations whatever it says.
    bool includeTokenDuration = true;
    // Most tokens emitted at one encoder frame before time is forced on; also the number of
    // attempts of the final-window flush.
    int maxSymbolsPerStep = 10;
    // Frames to advance for each duration class of the joint network.
    std::vector<int> durationBins = {0, 1, 2, 3, 4};
    // Blank token id; the recognizer puts in the loaded model version's own blank at decode time.
    int blankId = 8192;
    // Leading positions of the current token list where the bounded duplicate search may start.
    int boundarySearchFrames = 20;
    // Most tokens the main decoding loop emits in one call.
    int maxTokensPerChunk = 150;
    // Consecutive blanks that end the final-window flush.
    int consecutiveBlankLimit = 5;

    static const TdtConfig& defaultConfig();

    bool operator==(const TdtConfig&) const = default;
};

}  // namespace vocalith

namespace vocalith {

// Turns the joint network's duration class into encoder frames.
struct TdtDurationMapping {
    TdtDurationMapping() = delete;

    // durationBins[index]; ASRError.processingFailed "Duration bin index out of range: <index>"
    // for an index outside the list.
    static int mapDurationBin(int index, const std::vector<int>& durationBins);
};

}  // namespace vocalith
