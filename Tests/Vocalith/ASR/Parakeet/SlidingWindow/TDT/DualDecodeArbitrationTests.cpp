/*
 * Pins down how DualDecodeArbitration picks one of three decodings, A, B and C, and how it
 * measures them. The measures are token counts, mean confidences, count ratios against A and C's
 * agreement with A, all gathered from tokens added in chunks. Tests cover the decision thresholds
 * case by case, a worked probe with a 12-frame tolerance, the empty probe and the log line's text.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/DualDecodeArbitration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vocalith {
namespace {

using Grid = DualDecodeArbitration::Grid;
using Measures = DualDecodeArbitration::Measures;

// Derives B/A and C/A from the counts, so cases state only counts, confidences and agreement.
Measures measures(int64_t nA, int64_t nB, int64_t nC, float confA, float confB, float confC, float agreement) {
    Measures m;
    m.countA = nA;
    m.countB = nB;
    m.countC = nC;
    m.confidenceA = confA;
    m.confidenceB = confB;
    m.confidenceC = confC;
    m.ratioBA = static_cast<float>(nB) / static_cast<float>(nA);
    m.ratioCA = static_cast<float>(nC) / static_cast<float>(nA);
    m.agreement = agreement;
    return m;
}

TEST(DualDecodeArbitration, DecisionRule) {
    const float conf = 0.8f;
    struct Case {
        const char* name;
        Measures measures;
        Grid expected;
    };
    // Read from the cases: C wins at C/A = 23/20 = 1.15 but not 22/20 = 1.10, at agreement 0.75
    // but not 0.74, and within 0.03 of A's confidence. B wins at B/A from 0.6 to 0.9 but not 0.5
    // or 1.0, and only when more than 0.001 surer. C is tried before B, and A is the fallback.
    const Case cases[] = {
        {"regular grid finds 15% more, agrees and is as sure", measures(20, 20, 23, conf, conf, conf, 0.75f), Grid::C},
        {"regular grid finds only 10% more", measures(20, 20, 22, conf, conf, conf, 0.9f), Grid::A},
        {"regular grid agrees too little", measures(20, 20, 23, conf, conf, conf, 0.74f), Grid::A},
        {"regular grid at the upper confidence bound", measures(20, 20, 23, conf, conf, conf + 0.03f, 0.8f), Grid::C},
        {"regular grid at the lower confidence bound", measures(20, 20, 23, conf, conf, conf - 0.03f, 0.8f), Grid::C},
        {"regular grid too sure", measures(20, 20, 23, conf, conf, conf + 0.031f, 0.8f), Grid::A},
        {"warm-up grid lost too much", measures(10, 5, 10, conf, 0.99f, conf, 1), Grid::A},
        {"warm-up grid at 0.6 and surer", measures(10, 6, 10, conf, 0.9f, conf, 1), Grid::B},
        {"warm-up grid at 0.9 and surer", measures(10, 9, 10, conf, 0.9f, conf, 1), Grid::B},
        {"warm-up grid as long as A", measures(10, 10, 10, conf, 0.9f, conf, 1), Grid::A},
        {"warm-up grid exactly 0.001 surer", measures(10, 8, 10, conf, conf + 0.001f, conf, 1), Grid::A},
        {"regular grid wins before the warm-up grid",
         measures(20, 12, 23, conf, 0.95f, conf, 0.8f), Grid::C},
    };
    for (const Case& c : cases) EXPECT_EQ(DualDecodeArbitration::choose(c.measures), c.expected) << c.name;
}

TEST(DualDecodeArbitration, MeasuresOfAProbe) {
    DualDecodeArbitration::Candidate a;
    // Each add appends a chunk of tokens given as id, frame, confidence and a fourth field; B's
    // empty chunk adds no tokens.
    a.add({{1, 100, 0.5f, 1}, {2, 110, 1.0f, 1}});
    a.add({{3, 300, 0.75f, 1}, {4, 320, 0.75f, 1}});
    DualDecodeArbitration::Candidate b;
    b.add({{1, 100, 0.5f, 1}});
    b.add({});
    DualDecodeArbitration::Candidate c;
    // One token of C confirms both 1s of A; 13 frames away no longer confirms.
    c.add({{1, 112, 0.5f, 1}, {2, 123, 0.5f, 1}, {9, 110, 0.5f, 1}});
    c.add({{3, 288, 0.5f, 1}, {4, 333, 0.5f, 1}});
    a.add({{1, 500, 0.5f, 1}});
    c.add({{1, 512, 0.5f, 1}});

    // Confirmation needs the same id within the tolerance, inclusive: 1@100 against 1@112 is
    // exactly 12 frames and counts.
    const int64_t tolerance = DualDecodeArbitration::agreementToleranceFrames(2.0);
    EXPECT_EQ(tolerance, 12);
    const Measures m = DualDecodeArbitration::measure(a, b, c, tolerance);
    EXPECT_EQ(m.countA, 5);
    EXPECT_EQ(m.countB, 1);
    EXPECT_EQ(m.countC, 6);
    // A's mean over five tokens: (0.5 + 1.0 + 0.75 + 0.75 + 0.5) / 5 = 0.7.
    EXPECT_FLOAT_EQ(m.confidenceA, 3.5f / 5);
    EXPECT_FLOAT_EQ(m.confidenceB, 0.5f);
    EXPECT_FLOAT_EQ(m.ratioBA, 0.2f);
    EXPECT_FLOAT_EQ(m.ratioCA, 1.2f);
    // Confirmed: 1@100, 3@300, 1@500 (2 and 4 are 13 frames off).
    EXPECT_FLOAT_EQ(m.agreement, 3.0f / 5);
}

TEST(DualDecodeArbitration, EmptyProbeChoosesAAndSaysSo) {
    const DualDecodeArbitration::Candidate none;
    const Measures m = DualDecodeArbitration::measure(none, none, none, 12);
    // With no tokens the confidences are -infinity while ratios and agreement report 1.0, so
    // neither B nor C qualifies and A is chosen.
    EXPECT_EQ(m.confidenceA, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(DualDecodeArbitration::choose(m), Grid::A);
    EXPECT_EQ(DualDecodeArbitration::probeLogLine(m, Grid::A),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
}

TEST(DualDecodeArbitration, ProbeLineWritesShortestFloats) {
    const Measures m = measures(20, 18, 23, 0.85f, 0.9f, 0.1f + 0.7f, 0.75f);
    // Floats print in their shortest form that reads back the same, so 18 / 20 shows as 0.9 and 23
    // / 20 as 1.15.
    EXPECT_EQ(DualDecodeArbitration::probeLogLine(m, Grid::C),
              "[dual-decode probe] A=(n=20, conf=0.85) B=(n=18, conf=0.9) C=(n=23, conf=0.8) B/A=0.9 C/A=1.15 "
              "C-agree=0.75 -> C");
}

}  // namespace
}  // namespace vocalith
