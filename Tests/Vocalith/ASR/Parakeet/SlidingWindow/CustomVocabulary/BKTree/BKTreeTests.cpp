/*
 * Checks BKTree search against a brute-force Levenshtein scan over the same terms. Each query is
 * lowercased with VocabularyText::lowercased and compared with every term's textLowercased, so
 * matching ignores case. Results are compared as multisets of text and distance, since the search
 * fixes no order and duplicate terms must each be returned.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace vocalith;

namespace {

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& text : texts) terms.emplace_back(text);
    return terms;
}

// A multiset keeps both "Pandas" entries and ignores result order.
std::multiset<std::pair<std::string, int>> found(const BKTree& tree, const std::string& query, int k) {
    std::multiset<std::pair<std::string, int>> out;
    for (const auto& result : tree.search(query, k)) out.insert({result.term.text, result.distance});
    return out;
}

}  // namespace

TEST(BKTreeTest, SearchMatchesBruteForceOnATable) {
    const auto terms = termsOf({"Kubernetes", "kubectl", "Kafka", "Kotlin", "Python", "PyTorch", "TensorFlow", "Tensor",
                                "NumPy", "Pandas", "Panda", "Anthropic", "Claude", "Clyde", "Cloud", "Mondo", "Monde",
                                "Mondeo", "Straße", "Zoë", "Zoe", "Pandas"});
    const BKTree tree(terms);
    // The count includes the duplicate "Pandas", so duplicate terms are stored rather than merged.
    EXPECT_EQ(tree.count(), static_cast<int>(terms.size()));
    EXPECT_FALSE(tree.isEmpty());
    // Radii run from 0 to 4; for the empty query the distance to each term is its length.
    for (const std::string query : {"kubernets", "PANDA", "clod", "mondo", "zoe", "strasse", "pytorch", "x", ""}) {
        for (int k = 0; k <= 4; ++k) {
            SCOPED_TRACE(query + " within " + std::to_string(k));
            std::multiset<std::pair<std::string, int>> expected;
            for (const auto& term : terms) {
                const auto d = static_cast<int>(StringUtils::levenshteinDistance(VocabularyText::lowercased(query), term.textLowercased));
                if (d <= k) expected.insert({term.text, d});
            }
            EXPECT_EQ(found(tree, query, k), expected);
        }
    }
}

TEST(BKTreeTest, EdgeCases) {
    const BKTree empty(std::vector<CustomVocabularyTerm>{});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("anything", 10).empty());

    const BKTree tree(termsOf({"Mondo", "MONDO", "mondo", "monde"}));
    // The three case variants of one word all lie at distance 0, and each is returned.
    EXPECT_EQ(found(tree, "Mondo", 0), (std::multiset<std::pair<std::string, int>>{{"Mondo", 0}, {"MONDO", 0}, {"mondo", 0}}));
    EXPECT_TRUE(tree.search("mondo", -1).empty());
    const auto results = tree.search("monda", 1);
    // All four terms lie within 1 of "monda": the three "mondo" spellings and "monde" each differ
    // by one substitution.
    EXPECT_EQ(results.size(), 4u);
    for (const auto& result : results) EXPECT_EQ(result.normalizedText, result.term.textLowercased);
}
