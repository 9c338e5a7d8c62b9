/*
 * Builds a BK-tree over vocabulary terms keyed by their lower-cased text, and searches it for
 * terms within an edit distance of a query. The constructor pairs each term with its key and
 * passes the list to the recursive builder. The builder makes the first entry a node and buckets
 * the rest by their distance to it. Search walks the shared, immutable nodes with an explicit
 * stack instead of recursion.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>

namespace vocalith {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    std::vector<Entry> entries;
    entries.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms) entries.emplace_back(term, term.textLowercased);
    root_ = buildTree(entries);
}

std::shared_ptr<const BKTree::Node> BKTree::buildTree(const std::vector<Entry>& entries) {
    if (entries.empty()) return nullptr;
    auto node = std::make_shared<Node>();
    node->term = entries.front().first;
    node->normalizedText = entries.front().second;
    // The other entries go into buckets keyed by their distance to this node's key. Equal keys
    // land in bucket 0 and nest below the node rather than being merged, so every term appears
    // exactly once in the tree.
    std::map<int, std::vector<Entry>> buckets;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto distance = static_cast<int>(StringUtils::levenshteinDistance(entries[i].second, node->normalizedText));
        buckets[distance].push_back(entries[i]);
    }
    for (const auto& [distance, bucket] : buckets) node->children[distance] = buildTree(bucket);
    return node;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
    std::vector<SearchResult> results;
    // A negative limit can match nothing, so the search returns at once instead of walking the
    // tree.
    if (!root_ || maxDistance < 0) return results;
    const std::string lowered = VocabularyText::lowercased(query);
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const auto distance = static_cast<int>(StringUtils::levenshteinDistance(lowered, node->normalizedText));
        if (distance <= maxDistance) results.push_back({node->term, node->normalizedText, distance});
        // By the triangle inequality, a child at edge distance d can hold matches only when |d −
        // distance| ≤ maxDistance. With distance 5 and maxDistance 2, only children keyed 3
        // through 7 are visited; the lower bound is clamped at 0.
        const auto first = node->children.lower_bound(std::max(distance - maxDistance, 0));
        const auto last = node->children.upper_bound(distance + maxDistance);
        // Pushed in reverse so that children come off the stack by increasing distance.
        for (auto child = std::make_reverse_iterator(last); child != std::make_reverse_iterator(first); ++child)
            stack.push_back(child->second.get());
    }
    return results;
}

}  // namespace vocalith
