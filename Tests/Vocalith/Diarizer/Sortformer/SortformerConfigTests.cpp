/*
 * Checks the SortformerConfig presets and the values derived from them. It also checks how the
 * constructor corrects out-of-range arguments, and that compatibility holds between fastV2 and
 * fastV2_1 but not between fastV2 and balancedV2.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <gtest/gtest.h>

using vocalith::SortformerConfig;

TEST(SortformerConfigTest, PresetsAndDerivedValues) {
    const SortformerConfig config = SortformerConfig::defaultConfig();
    EXPECT_EQ(config.modelVariant, SortformerConfig::Variant(SortformerConfig::Variant::fastV2_1));
    EXPECT_EQ(config.chunkMelFrames(), 112);
    EXPECT_EQ(config.coreFrames(), 48);
    EXPECT_FLOAT_EQ(config.frameDurationSeconds(), 0.08f);
    const SortformerConfig high = SortformerConfig::highContextV2_1();
    EXPECT_EQ(high.chunkMelFrames(), 3048);
    EXPECT_EQ(high.spkcacheUpdatePeriod, 340);
    EXPECT_EQ(SortformerConfig::balancedV2().fifoLen, 188);
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
}

TEST(SortformerConfigTest, ConstructorCorrections) {
    // chunkLen 0 is raised to 1, spkcacheLen 5 is raised to 16, and the update period 50 is
    // lowered to 3. That 3 equals fifoLen 2 plus the corrected chunkLen 1.
    const SortformerConfig config(std::nullopt, /*chunkLen=*/0, 1, 7, /*fifoLen=*/2, /*spkcacheLen=*/5,
                                  /*spkcacheUpdatePeriod=*/50, 0.2f, /*spkcacheSilFramesPerSpk=*/3);
    EXPECT_EQ(config.chunkLen, 1);
    EXPECT_EQ(config.spkcacheLen, 16);
    EXPECT_EQ(config.spkcacheUpdatePeriod, 3);
    // With chunkLen 6, an update period of 2 is raised to 6, so the period is kept at no less than
    // chunkLen.
    const SortformerConfig small(std::nullopt, 6, 1, 7, 40, 188, /*spkcacheUpdatePeriod=*/2);
    EXPECT_EQ(small.spkcacheUpdatePeriod, 6);
}
