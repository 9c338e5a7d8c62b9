/*
 * A holder of compile-time tuning values shared by spotting and rescoring, plus the size-dependent
 * rescorer thresholds computed in its source file.
 */
#pragma once

namespace vocalith {

// The named thresholds and defaults that vocabulary spotting and rescoring share.
struct ContextBiasingConstants {
    // Deleted so that the struct serves only as a scope for its constants and cannot be
    // instantiated.
    ContextBiasingConstants() = delete;

    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    // These repeat the defaults written directly into CustomVocabularyContext (alpha, minCtcScore,
    // minSimilarity, minCombinedConfidence). They are separate literals, so changing one leaves
    // the other as it was.
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    // The size tiers use strict greater-than: a vocabulary of 10 terms stays in the smallest tier,
    // and 11 moves up.
    static constexpr int largeVocabThreshold = 10;
    static constexpr int extraLargeVocabThreshold = 100;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;
    // VocabularyRescorer takes this as its initial useBKTree_, so BK-tree search stays off unless
    // withBKTree is called.
    static constexpr bool useBkTree = false;
    // Copied into the rescorer's bkTreeMaxDistance_ at construction.
    static constexpr int bkTreeMaxDistance = 3;

    // Thresholds that depend on the size of a vocabulary.
    struct VocabSizeConfig {
        // These defaults match the smallest tier, so a default-constructed config compares equal
        // to rescorerConfig(10).
        float minSimilarity = 0.5f;
        float cbw = 4.5f;
        bool operator==(const VocabSizeConfig&) const = default;
    };

    // 0.50 up to 10 terms, 0.55 up to 100, 0.60 beyond; the boost is always 4.5.
    static VocabSizeConfig rescorerConfig(int vocabSize);
};

}  // namespace vocalith
