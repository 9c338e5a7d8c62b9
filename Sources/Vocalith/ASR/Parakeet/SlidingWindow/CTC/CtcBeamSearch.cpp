#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcScoreMatrix.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

namespace vocalith {

float logAddExp(float a, float b) {
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    const float m = a <= b ? b : a;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

namespace {

constexpr float impossible = -std::numeric_limits<float>::infinity();
constexpr std::string_view wordMark = ASRConstants::sentencePieceWordBoundary;

// Prefixes live in a tree: a beam names its prefix by node, so extending a prefix copies
// nothing, and everything the language model adds along a prefix is a function of the prefix
// alone, kept once on its node. A word is spelled out only when the model scores it, from the
// pieces along the tree.
struct PrefixNode {
    int parent = -1;
    int token = -1;
    std::string_view piece;     // the token's vocabulary piece (with a language model only)
    float lmScore = 0;
    int previousWordNode = -1;  // the node whose word is the last completed word
    int wordStartNode = 0;      // the word under construction is spelled by the tokens after this node
    size_t wordLength = 0;      // its length in bytes, without its start mark
    int64_t frame = -1;         // the frame in which `slot` indexes the new beam set
    int slot = -1;
};

struct ChildSlot {
    uint64_t key = 0;
    int node = -1;
};

struct Beam {
    int node;
    float pBlank;
    float pNonBlank;
    float total = 0;  // filled for pruning
};

// NaN sorts last, like an impossible path.
float sortKey(float value) { return std::isnan(value) ? impossible : value; }

class PrefixSearch {
public:
    PrefixSearch(const CtcVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                 float wordBonus, int blankId, int tokenCandidates, int64_t frames, int64_t classes)
        : vocabulary_(vocabulary), lm_(lm), beamWidth_(beamWidth), lmWeight_(lmWeight), wordBonus_(wordBonus),
          blankId_(blankId), tokenCandidates_(tokenCandidates), classes_(classes) {
        constexpr int64_t reserveLimit = 1 << 20;
        const int64_t perFrame = static_cast<int64_t>(beamWidth_) * std::max(tokenCandidates_, 1);
        nodes_.reserve(static_cast<size_t>(std::min(frames * perFrame + 1, reserveLimit)));
        nodes_.emplace_back();
        children_.resize(std::bit_ceil(nodes_.capacity() * 2));
        free_ = children_.size();
        if (lm_ != nullptr) {
            constexpr size_t typicalWord = 64;
            word_.reserve(typicalWord);
            previousWord_.reserve(typicalWord);
        }
        beams_.reserve(static_cast<size_t>(std::min(perFrame + beamWidth_, reserveLimit)));
        next_.reserve(beams_.capacity());
        candidates_.reserve(static_cast<size_t>(classes_));
        beams_.push_back({0, 0.0f, impossible, 0});
    }

    void step(int64_t frame, std::span<const float> row) {
        const float blank = blankId_ >= 0 && static_cast<size_t>(blankId_) < row.size() ? row[blankId_] : impossible;
        selectCandidates(row);
        next_.clear();
        for (const Beam& beam : beams_) extend(frame, beam, blank, row);
        prune();
    }

    std::string best() {
        const Beam* chosen = nullptr;
        float bestTotal = 0;
        for (const Beam& beam : beams_) {
            const float total = logAddExp(beam.pBlank, beam.pNonBlank) + finalLmScore(beam.node);
            if (chosen == nullptr || total > bestTotal) {
                chosen = &beam;
                bestTotal = total;
            }
        }
        return chosen ? decodeCtcTokenIds(prefix(chosen->node), vocabulary_) : std::string();
    }

private:
    // The best non-blank ids of the row, highest score first, ties by ascending id.
    void selectCandidates(std::span<const float> row) {
        candidates_.clear();
        const int64_t width = std::min<int64_t>(classes_, static_cast<int64_t>(row.size()));
        for (int id = 0; id < width; ++id) {
            if (id != blankId_) candidates_.push_back(id);
        }
        const auto keep = std::min(candidates_.size(), static_cast<size_t>(tokenCandidates_));
        const auto better = [&](int a, int b) {
            const float ka = sortKey(row[a]);
            const float kb = sortKey(row[b]);
            return ka > kb || (ka == kb && a < b);
        };
        std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keep),
                          candidates_.end(), better);
        candidates_.resize(keep);
    }

    void extend(int64_t frame, const Beam& beam, float blank, std::span<const float> row) {
        const float total = logAddExp(beam.pBlank, beam.pNonBlank);
        entry(frame, beam.node).pBlank = logAddExp(entry(frame, beam.node).pBlank, blank + total);
        const int last = nodes_[static_cast<size_t>(beam.node)].token;
        for (int token : candidates_) {
            const float score = row[token];
            const int child = childOf(beam.node, token);
            if (beam.node != 0 && token == last) {
                Beam& own = entry(frame, beam.node);
                own.pNonBlank = logAddExp(own.pNonBlank, beam.pNonBlank + score);
                Beam& extended = entry(frame, child);
                extended.pNonBlank = logAddExp(extended.pNonBlank, beam.pBlank + score);
            } else {
                Beam& extended = entry(frame, child);
                extended.pNonBlank = logAddExp(extended.pNonBlank, total + score);
            }
        }
    }

    // The node's beam in this frame's new set, created impossible on first use.
    Beam& entry(int64_t frame, int node) {
        PrefixNode& n = nodes_[static_cast<size_t>(node)];
        if (n.frame != frame) {
            n.frame = frame;
            n.slot = static_cast<int>(next_.size());
            next_.push_back({node, impossible, impossible, 0});
        }
        return next_[static_cast<size_t>(n.slot)];
    }

    // The child of `node` for `token`, created on first use; children are found through an
    // open-addressing table keyed by (node, token), grown at three quarters full.
    int childOf(int node, int token) {
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(node)) << 32) | static_cast<uint32_t>(token);
        if ((children_.size() - free_) * 4 >= children_.size() * 3) growChildren();
        size_t slot = slotOf(key);
        if (children_[slot].node >= 0) return children_[slot].node;
        nodes_.push_back(extendedNode(node, token));
        children_[slot] = {key, static_cast<int>(nodes_.size()) - 1};
        --free_;
        return children_[slot].node;
    }

    size_t slotOf(uint64_t key) const {
        const size_t mask = children_.size() - 1;
        size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (children_[slot].node >= 0 && children_[slot].key != key) slot = (slot + 1) & mask;
        return slot;
    }

    void growChildren() {
        std::vector<ChildSlot> old(std::max<size_t>(children_.size() * 2, 1024));
        std::swap(old, children_);
        free_ = children_.size();
        for (const ChildSlot& entry : old) {
            if (entry.node < 0) continue;
            children_[slotOf(entry.key)] = entry;
            --free_;
        }
    }

    std::string_view piece(int token) const {
        const auto found = vocabulary_.find(token);
        return found != vocabulary_.end() ? std::string_view(found->second) : std::string_view();
    }

    // Word bookkeeping: a piece with the start mark completes the word before it (scored when
    // it is not empty) and starts a new one; any other piece continues the current word.
    PrefixNode extendedNode(int node, int token) {
        const PrefixNode& parent = nodes_[static_cast<size_t>(node)];
        PrefixNode created;
        created.parent = node;
        created.token = token;
        created.lmScore = parent.lmScore;
        created.previousWordNode = parent.previousWordNode;
        created.wordStartNode = parent.wordStartNode;
        if (lm_ == nullptr) return created;
        const std::string_view text = piece(token);
        created.piece = text;
        if (!text.starts_with(wordMark)) {
            created.wordLength = parent.wordLength + text.size();
            return created;
        }
        if (parent.wordLength > 0) {
            created.lmScore += wordScore(node);
            created.previousWordNode = node;
        }
        created.wordStartNode = node;
        created.wordLength = text.size() - wordMark.size();
        return created;
    }

    // The word under construction at `node`, spelled into `out`.
    void spell(int node, std::string& out) {
        tokens_.clear();
        const int start = nodes_[static_cast<size_t>(node)].wordStartNode;
        for (int n = node; n != start; n = nodes_[static_cast<size_t>(n)].parent) {
            tokens_.push_back(n);
        }
        out.clear();
        for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) {
            std::string_view text = nodes_[static_cast<size_t>(*it)].piece;
            if (text.starts_with(wordMark)) text.remove_prefix(wordMark.size());
            out += text;
        }
    }

    // The language model's increment for the word under construction at `node`.
    float wordScore(int node) {
        spell(node, word_);
        const int previous = nodes_[static_cast<size_t>(node)].previousWordNode;
        if (previous < 0) return wordBonus_ + lmWeight_ * lm_->score(word_, std::nullopt);
        spell(previous, previousWord_);
        return wordBonus_ + lmWeight_ * lm_->score(word_, previousWord_);
    }

    float finalLmScore(int node) {
        const PrefixNode& n = nodes_[static_cast<size_t>(node)];
        return lm_ != nullptr && n.wordLength > 0 ? n.lmScore + wordScore(node) : n.lmScore;
    }

    // Keeps the best `beamWidth` of the new set, best first; ties keep the set's order.
    void prune() {
        for (Beam& beam : next_) {
            beam.total = sortKey(logAddExp(beam.pBlank, beam.pNonBlank) + nodes_[static_cast<size_t>(beam.node)].lmScore);
        }
        const auto better = [&](const Beam& a, const Beam& b) {
            return a.total > b.total ||
                   (a.total == b.total && nodes_[static_cast<size_t>(a.node)].slot < nodes_[static_cast<size_t>(b.node)].slot);
        };
        const auto keep = std::min(next_.size(), static_cast<size_t>(beamWidth_));
        std::partial_sort(next_.begin(), next_.begin() + static_cast<std::ptrdiff_t>(keep), next_.end(), better);
        next_.resize(keep);
        std::swap(beams_, next_);
    }

    std::vector<int> prefix(int node) const {
        std::vector<int> ids;
        for (; node > 0; node = nodes_[static_cast<size_t>(node)].parent) ids.push_back(nodes_[static_cast<size_t>(node)].token);
        std::reverse(ids.begin(), ids.end());
        return ids;
    }

    const CtcVocabulary& vocabulary_;
    const ARPALanguageModel* lm_;
    const int beamWidth_;
    const float lmWeight_;
    const float wordBonus_;
    const int blankId_;
    const int tokenCandidates_;
    const int64_t classes_;
    std::vector<PrefixNode> nodes_;
    std::vector<Beam> beams_;
    std::vector<Beam> next_;
    std::vector<int> candidates_;
    std::vector<int> tokens_;  // nodes of the word being spelled, last first
    std::vector<ChildSlot> children_;
    size_t free_ = 0;
    std::string word_;
    std::string previousWord_;
};

template <typename Rows>
std::string search(const Rows& rows, int64_t frames, int64_t classes, const CtcVocabulary& vocabulary,
                   const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                   int tokenCandidates) {
    if (frames == 0 || classes == 0) return {};
    PrefixSearch search(vocabulary, lm, std::max(beamWidth, 0), lmWeight, wordBonus, blankId,
                        std::max(tokenCandidates, 0), frames, classes);
    for (int64_t t = 0; t < frames; ++t) search.step(t, rows(t));
    return search.best();
}

}  // namespace

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    const auto classes = logProbs.empty() ? 0 : static_cast<int64_t>(logProbs.front().size());
    const auto rows = [&](int64_t t) { return std::span<const float>(logProbs[static_cast<size_t>(t)]); };
    return search(rows, static_cast<int64_t>(logProbs.size()), classes, vocabulary, lm, beamWidth, lmWeight,
                  wordBonus, blankId, tokenCandidates);
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    const CtcScoreMatrix scores(logProbs);
    const auto rows = [&](int64_t t) { return scores.frame(t); };
    return search(rows, scores.frames(), scores.classes(), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                  tokenCandidates);
}

}  // namespace vocalith
