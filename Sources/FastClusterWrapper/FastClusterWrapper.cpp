/*
 * Checks the arguments of the C entry point, runs the centroid linkage in C++ and copies its rows
 * into the caller's buffer. Each kind of exception becomes a status code, so none crosses the C
 * boundary.
 */
#include "FastClusterWrapper/FastClusterWrapper.h"

#include "FastClusterWrapper/CentroidLinkage.hpp"

#include <cstring>
#include <exception>
#include <new>

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dim, double* out,
                                                       size_t outCapacity) {
    if (data == nullptr || out == nullptr) return 1;
    if (n == 0) return 0;
    if (dim == 0) return 1;
    constexpr size_t indexLimit = size_t{1} << 31;
    // The casts below to int32_t need n and dim both below 2^31.
    if (n >= indexLimit || dim >= indexLimit) return 2;
    // Four values per merge for n − 1 merges: n = 10 needs 36 doubles. n = 0 returned above, so
    // the subtraction cannot wrap.
    if (outCapacity < 4 * n - 4) return 3;
    if (n == 1) return 0;
    try {
        const std::vector<double> linkage = fastcluster::centroidLinkage(data, static_cast<int32_t>(n), static_cast<int32_t>(dim));
        std::memcpy(out, linkage.data(), linkage.size() * sizeof(double));
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
