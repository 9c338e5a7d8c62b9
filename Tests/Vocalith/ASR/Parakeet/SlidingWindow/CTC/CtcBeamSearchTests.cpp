#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

using namespace vocalith;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

std::vector<float> logs(std::initializer_list<double> probabilities) {
    std::vector<float> row;
    for (double p : probabilities) row.push_back(static_cast<float>(std::log(p)));
    return row;
}

// Id i is the word "t<i>", so the text names the winning labeling.
CtcVocabulary wordPerId(int classes) {
    CtcVocabulary pieces;
    for (int id = 0; id < classes; ++id) pieces[id] = "▁t" + std::to_string(id);
    return pieces;
}

std::string labelingText(const std::vector<int>& labeling) {
    std::string text;
    for (int id : labeling) text += (text.empty() ? "t" : " t") + std::to_string(id);
    return text;
}

// The most probable labeling by summing every alignment (blank 0): the exact answer that an
// unpruned prefix search must find.
std::string bruteForceBest(const std::vector<std::vector<float>>& rows, int classes) {
    std::map<std::vector<int>, double> probability;
    const auto frames = rows.size();
    std::vector<int> path(frames, 0);
    for (;;) {
        std::vector<int> labeling;
        double logP = 0;
        int previous = -1;
        for (size_t t = 0; t < frames; ++t) {
            logP += rows[t][static_cast<size_t>(path[t])];
            if (path[t] != 0 && path[t] != previous) labeling.push_back(path[t]);
            previous = path[t];
        }
        probability[labeling] += std::exp(logP);
        size_t t = 0;
        while (t < frames && ++path[t] == classes) path[t++] = 0;
        if (t == frames) break;
    }
    auto best = probability.begin();
    for (auto it = probability.begin(); it != probability.end(); ++it) {
        if (it->second > best->second) best = it;
    }
    return labelingText(best->first);
}

std::vector<std::vector<float>> randomLogSoftmax(std::mt19937& random, int frames, int classes) {
    std::uniform_real_distribution<float> logit(-3.0f, 3.0f);
    std::vector<std::vector<float>> rows(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(classes)));
    for (auto& row : rows) {
        float sum = 0;
        for (auto& value : row) sum += std::exp(value = logit(random));
        for (auto& value : row) value -= std::log(sum);
    }
    return rows;
}

std::string acoustic(const std::vector<std::vector<float>>& rows, const CtcVocabulary& pieces, int beamWidth,
                     int tokenCandidates, int blankId = 0) {
    return ctcBeamSearch(rows, pieces, nullptr, beamWidth, 0, 0, blankId, tokenCandidates);
}

}  // namespace

TEST(CtcBeamSearchTest, LogAddExp) {
    EXPECT_EQ(logAddExp(-inf, 3.0f), 3.0f);
    EXPECT_EQ(logAddExp(3.0f, -inf), 3.0f);
    EXPECT_EQ(logAddExp(-inf, -inf), -inf);
    EXPECT_FLOAT_EQ(logAddExp(0.0f, 0.0f), std::log(2.0f));
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
    EXPECT_FLOAT_EQ(logAddExp(-1000.0f, 0.0f), 0.0f);
}

TEST(CtcBeamSearchTest, EdgeCasesOfTheSearch) {
    const CtcVocabulary pieces = {{1, "▁x"}};
    const auto twoPeaks = std::vector<std::vector<float>>{logs({0.1, 0.9}), logs({0.9, 0.1}), logs({0.1, 0.9})};
    const auto heldToken = std::vector<std::vector<float>>{logs({0.1, 0.9}), logs({0.1, 0.9}), logs({0.1, 0.9})};
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
        int beamWidth;
        int tokenCandidates;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no frames", {}, 4, 1, ""},
        {"a first frame of width 0", {{}, logs({0.1, 0.9})}, 4, 1, ""},
        {"beam width 0", twoPeaks, 0, 1, ""},
        {"negative beam width", twoPeaks, -3, 1, ""},
        {"no token candidates", twoPeaks, 4, 0, ""},
        {"negative token candidates", twoPeaks, 4, -1, ""},
        {"a blank between peaks, one beam", twoPeaks, 1, 1, "x x"},
        {"a blank between peaks, four beams", twoPeaks, 4, 1, "x x"},
        {"a held token", heldToken, 4, 1, "x"},
        {"a narrower later row", {logs({0.1, 0.9}), logs({1.0})}, 4, 1, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acoustic(c.rows, pieces, c.beamWidth, c.tokenCandidates), c.text);
    }
    // A blank outside the rows gives every frame a blank score of -inf: the held token repeats
    // through the non-blank path only and stays one token.
    EXPECT_EQ(acoustic(heldToken, {{0, "▁o"}, {1, "▁x"}}, 4, 2, 7), "x");
}

TEST(CtcBeamSearchTest, UnprunedSearchFindsTheMostProbableLabeling) {
    std::mt19937 random(17);
    constexpr int classes = 4;
    const auto pieces = wordPerId(classes);
    for (int trial = 0; trial < 25; ++trial) {
        SCOPED_TRACE(trial);
        const auto rows = randomLogSoftmax(random, 5, classes);
        EXPECT_EQ(acoustic(rows, pieces, 1 << 12, classes - 1), bruteForceBest(rows, classes));
    }
}

TEST(CtcBeamSearchTest, TensorFormMatchesTheRowForm) {
    std::mt19937 random(5);
    const auto rows = randomLogSoftmax(random, 30, 12);
    auto tensor = coreml::MLMultiArray::make({1, 30, 12}, coreml::MLMultiArrayDataType::float32);
    for (size_t t = 0; t < rows.size(); ++t) std::copy(rows[t].begin(), rows[t].end(), tensor->data<float>() + t * 12);
    const auto pieces = wordPerId(12);
    const auto expected = acoustic(rows, pieces, 6, 4);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ctcBeamSearch(*tensor, pieces, nullptr, 6, 0, 0, 0, 4), expected);
    auto flat = coreml::MLMultiArray::make({30, 12}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcBeamSearch(*flat, pieces, nullptr, 6, 0, 0, 0, 4), "");
}

TEST(CtcBeamSearchTest, LanguageModelScoresCompletedWords) {
    // The acoustics slightly prefer "work" after "new"; the words are built from pieces.
    const CtcVocabulary pieces = {{1, "▁new"}, {2, "▁yo"}, {3, "rk"}, {4, "▁wo"}};
    const std::vector<std::vector<float>> rows = {
        logs({0.1, 0.8, 0.04, 0.03, 0.03}), logs({0.9, 0.04, 0.02, 0.02, 0.02}),
        logs({0.1, 0.02, 0.42, 0.02, 0.44}), logs({0.1, 0.02, 0.02, 0.84, 0.02}),
    };
    EXPECT_EQ(ctcBeamSearch(rows, pieces, nullptr, 8, 1, 0, 0, 4), "new work");

    ARPALanguageModel bigrams;
    bigrams.unigrams = {{"new", {-1, -0.5f}}, {"york", {-3, 0}}, {"work", {-2, 0}}};
    bigrams.bigrams["new"] = {{"york", {-0.2f, 0}}};
    EXPECT_EQ(ctcBeamSearch(rows, pieces, &bigrams, 8, 1, 0, 0, 4), "new york");

    // Unigrams alone: "york" is the rarer word; the last word is scored at the end of input.
    ARPALanguageModel unigrams;
    unigrams.unigrams = {{"new", {-1, 0}}, {"york", {-9, 0}}, {"work", {-2, 0}}};
    EXPECT_EQ(ctcBeamSearch(rows, pieces, &unigrams, 8, 1, 0, 0, 4), "new work");

    // A weight of zero leaves only the word bonus, the same for both words.
    EXPECT_EQ(ctcBeamSearch(rows, pieces, &bigrams, 8, 0, 2, 0, 4), "new work");
}

TEST(CtcBeamSearchTest, UnknownWordsAndEmptyModelScoreAsUnknown) {
    // One frame: "a" or "b", the acoustics preferring "b", silence unlikely.
    const CtcVocabulary pieces = {{1, "▁a"}, {2, "▁b"}};
    const std::vector<std::vector<float>> rows = {logs({0.01, 0.44, 0.55})};
    // An empty model scores every word as unknown, which costs more than silence loses...
    const ARPALanguageModel empty;
    EXPECT_EQ(ctcBeamSearch(rows, pieces, &empty, 4, 1, 0, 0, 2), "");
    // ...unless a word bonus pays it back; then the acoustics decide.
    EXPECT_EQ(ctcBeamSearch(rows, pieces, &empty, 4, 1, 23.026f, 0, 2), "b");
    ARPALanguageModel knowsA;
    knowsA.unigrams = {{"a", {-1, 0}}};
    EXPECT_EQ(ctcBeamSearch(rows, pieces, &knowsA, 4, 1, 0, 0, 2), "a");
    // An id without a piece builds no word, so nothing is scored for it, and gives no text.
    EXPECT_EQ(ctcBeamSearch(rows, {{1, "▁a"}}, &knowsA, 4, 1, 0, 0, 2), "");
}
