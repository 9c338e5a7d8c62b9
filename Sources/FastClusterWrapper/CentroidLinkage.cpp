/*
 * Computes centroid-linkage clustering: nodes 0..n−1 are the points, and merged nodes n..2n−2 get
 * centroids kept in CentroidDissimilarity. Each node in the heap stores its nearest active node of
 * lower index in candidate and the squared distance in key. The heap holds every active node but
 * the lowest. Each step takes the top and refreshes it if its candidate was merged away. It then
 * writes a linkage row and merges the pair into a new node, which takes a's heap slot.
 */
#include "FastClusterWrapper/CentroidLinkage.hpp"

#include "FastClusterWrapper/BinaryMinHeap.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace fastcluster {

namespace {

// The points, the centroids of the merged nodes and every node's size; squared Euclidean
// distances between node centroids.
class CentroidDissimilarity {
public:
    // Room for the n − 1 merged centroids, indexed by node − n; sizes cover all 2n − 1 nodes, with
    // leaves set to 1 and merged nodes filled in by merge.
    CentroidDissimilarity(const double* points, int32_t n, int32_t dim)
        : points_(points), n_(n), dim_(dim), centroids_(static_cast<std::size_t>(n - 1) * static_cast<std::size_t>(dim)),
          sizes_(static_cast<std::size_t>(2 * n - 1), 1) {}

    // Sum of squared coordinate differences, accumulated with fma; a NaN coordinate makes the sum
    // NaN and throws.
    double squaredDistance(int32_t a, int32_t b) const {
        const double* x = centroid(a);
        const double* y = centroid(b);
        double sum = 0;
        for (int32_t d = 0; d < dim_; ++d) {
            const double difference = x[d] - y[d];
            sum = std::fma(difference, difference, sum);
        }
        if (std::isnan(sum)) throw std::domain_error("NaN dissimilarity");
        return sum;
    }

    // Node `merged` becomes the size-weighted mean of nodes a and b.
    void merge(int32_t a, int32_t b, int32_t merged) {
        // For example, sizes 1 and 3 with coordinates 0 and 4 give (1·0 + 3·4) / 4 = 3.
        const double sizeA = sizes_[static_cast<std::size_t>(a)];
        const double sizeB = sizes_[static_cast<std::size_t>(b)];
        const double total = sizeA + sizeB;
        const double* x = centroid(a);
        const double* y = centroid(b);
        double* target = centroids_.data() + static_cast<std::size_t>(merged - n_) * static_cast<std::size_t>(dim_);
        for (int32_t d = 0; d < dim_; ++d) target[d] = (sizeA * x[d] + sizeB * y[d]) / total;
        sizes_[static_cast<std::size_t>(merged)] = sizes_[static_cast<std::size_t>(a)] + sizes_[static_cast<std::size_t>(b)];
    }

    int32_t size(int32_t node) const { return sizes_[static_cast<std::size_t>(node)]; }

private:
    const double* centroid(int32_t node) const {
        return node < n_ ? points_ + static_cast<std::size_t>(node) * static_cast<std::size_t>(dim_)
                         : centroids_.data() + static_cast<std::size_t>(node - n_) * static_cast<std::size_t>(dim_);
    }

    const double* points_;
    int32_t n_;
    int32_t dim_;
    std::vector<double> centroids_;
    std::vector<int32_t> sizes_;
};

// The nodes not merged yet, in increasing order, as a doubly linked list over all node indices.
class ActiveNodes {
public:
    // Every index starts linked to its neighbours: next of the last is count (end_), previous of
    // the first is −1.
    explicit ActiveNodes(int32_t count) : next_(static_cast<std::size_t>(count)), previous_(static_cast<std::size_t>(count)), end_(count) {
        for (int32_t i = 0; i < count; ++i) {
            next_[static_cast<std::size_t>(i)] = i + 1;
            previous_[static_cast<std::size_t>(i)] = i - 1;
        }
    }

    int32_t first() const { return first_; }
    int32_t next(int32_t node) const { return next_[static_cast<std::size_t>(node)]; }
    bool isActive(int32_t node) const { return active(node); }

    // A removed node's next_ becomes −2, which isActive tests; its previous_ is left as it was.
    void remove(int32_t node) {
        const int32_t before = previous_[static_cast<std::size_t>(node)];
        const int32_t after = next_[static_cast<std::size_t>(node)];
        if (before >= 0) {
            next_[static_cast<std::size_t>(before)] = after;
        } else {
            first_ = after;
        }
        if (after < end_) previous_[static_cast<std::size_t>(after)] = before;
        next_[static_cast<std::size_t>(node)] = removed;
    }

private:
    static constexpr int32_t removed = -2;
    bool active(int32_t node) const { return next_[static_cast<std::size_t>(node)] != removed; }

    std::vector<int32_t> next_;
    std::vector<int32_t> previous_;
    int32_t end_;
    int32_t first_ = 0;
};

struct Nearest {
    int32_t node = -1;
    double distance = std::numeric_limits<double>::infinity();
};

// The nearest active node below `node`, scanning from the first active node; the first of
// equal distances wins.
Nearest nearestBelow(int32_t node, const ActiveNodes& active, const CentroidDissimilarity& dissimilarity) {
    // best.node < 0 takes the first node even at infinite distance, and the strict < keeps the
    // earliest of equal distances.
    Nearest best;
    for (int32_t other = active.first(); other < node; other = active.next(other)) {
        const double distance = dissimilarity.squaredDistance(node, other);
        if (best.node < 0 || distance < best.distance) best = {other, distance};
    }
    return best;
}

}  // namespace

std::vector<double> centroidLinkage(const double* points, int32_t n, int32_t dim) {
    const int32_t nodeCount = 2 * n - 1;
    CentroidDissimilarity dissimilarity(points, n, dim);
    ActiveNodes active(nodeCount);
    std::vector<int32_t> candidate(static_cast<std::size_t>(nodeCount), -1);
    std::vector<double> key(static_cast<std::size_t>(nodeCount), std::numeric_limits<double>::infinity());

    std::vector<int32_t> heapNodes;
    heapNodes.reserve(static_cast<std::size_t>(n - 1));
    // Node 0 has no lower node, so it never enters the heap; nodes 1..n−1 start with their nearest
    // lower leaf.
    for (int32_t i = 1; i < n; ++i) {
        const Nearest nearest = nearestBelow(i, active, dissimilarity);
        candidate[static_cast<std::size_t>(i)] = nearest.node;
        key[static_cast<std::size_t>(i)] = nearest.distance;
        heapNodes.push_back(i);
    }
    BinaryMinHeap heap(key, std::move(heapNodes), nodeCount);

    std::vector<double> linkage(static_cast<std::size_t>(n - 1) * 4);
    for (int32_t step = 0; step < n - 1; ++step) {
        const int32_t merged = n + step;
        int32_t a = heap.top();
        // When a's candidate was merged away, a is scanned again. Nodes created since have higher
        // indices than a, so the lower active nodes are a subset of those scanned before. The new
        // key therefore cannot be smaller, as keyIncreased requires.
        while (!active.isActive(candidate[static_cast<std::size_t>(a)])) {
            const Nearest nearest = nearestBelow(a, active, dissimilarity);
            candidate[static_cast<std::size_t>(a)] = nearest.node;
            key[static_cast<std::size_t>(a)] = nearest.distance;
            heap.keyIncreased(a);
            a = heap.top();
        }
        const int32_t b = candidate[static_cast<std::size_t>(a)];
        active.remove(a);
        active.remove(b);
        double* row = linkage.data() + static_cast<std::size_t>(step) * 4;
        // Lower index first; the height is the Euclidean distance, the square root of the squared
        // key.
        row[0] = b;
        row[1] = a;
        row[2] = std::sqrt(key[static_cast<std::size_t>(a)]);
        row[3] = dissimilarity.size(a) + dissimilarity.size(b);
        // The last row leaves nothing to merge or reorder.
        if (step == n - 2) break;

        dissimilarity.merge(a, b, merged);
        const Nearest nearest = nearestBelow(merged, active, dissimilarity);
        candidate[static_cast<std::size_t>(merged)] = nearest.node;
        // b had a heap entry only if an active node lay below it. If b was the lowest, the node
        // now first has no lower node left, so that node leaves the heap instead.
        heap.remove(b > active.first() ? b : active.first());
        // merged takes a's slot with its own key, and settle moves it up or down.
        heap.replace(a, merged, nearest.distance);
    }
    return linkage;
}

}  // namespace fastcluster
