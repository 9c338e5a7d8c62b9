#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Centroid-linkage clustering of n points of `dim` 64-bit coordinates (row-major `data`) with
// the Euclidean metric, keeping no n × n distance matrix. On success `out` receives n − 1 rows
// of four values, one per merge in the order made: the smaller and the larger merged node index
// (points are 0 … n − 1, row i creates node n + i), the distance between their centroids and the
// number of points under the new node. Status: 0 success (nothing written for n < 2); 1 a null
// pointer or dim 0; 2 n or dim of 2^31 or more; 3 outCapacity below 4n − 4; 4 memory exhausted;
// 5 a distance that is not a number, or another failure; 255 anything else. `out` is written
// only on success.
int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dim, double* out, size_t outCapacity);

#ifdef __cplusplus
}
#endif
