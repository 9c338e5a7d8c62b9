#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vocalith {

// A Burkhard-Keller tree of vocabulary terms keyed by their lower-cased text under the
// character edit distance: a search within k visits only the children whose distance from a
// node's key can still hold a match (triangle inequality). Immutable; copies share the nodes.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the matched key
        int distance = 0;            // between the lower-cased query and the key
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term whose key lies within `maxDistance` of the lower-cased query, each once, in
    // depth-first order (children by increasing distance).
    std::vector<SearchResult> search(const std::string& query, int maxDistance) const;
    bool isEmpty() const { return root_ == nullptr; }
    int count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::map<int, std::shared_ptr<const Node>> children;
    };
    using Entry = std::pair<CustomVocabularyTerm, std::string>;

    static std::shared_ptr<const Node> buildTree(const std::vector<Entry>& entries);

    std::shared_ptr<const Node> root_;
    int termCount_ = 0;
};

}  // namespace vocalith
