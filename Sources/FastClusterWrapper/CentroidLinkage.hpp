#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fastcluster {

// The linkage matrix ((n − 1) × 4, row-major) of centroid linkage over n ≥ 2 points of `dim`
// coordinates, by the generic algorithm: each node remembers its nearest node of lower index,
// a heap orders nodes by that distance, and a candidate merged away is looked up again only
// when its node reaches the top. Throws std::domain_error for a NaN distance, std::bad_alloc
// when memory runs out.
std::vector<double> centroidLinkage(const double* points, int32_t n, int32_t dim);

}  // namespace fastcluster
