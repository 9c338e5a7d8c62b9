/*
 * Decides once per process whether oneDNN's matrix products keep identical bits however they are
 * cut, by asking which kernel a 64×64 fp32 matmul picks on this machine. Test comparisons then
 * check results bit for bit or within a tolerance scaled to the largest expected value. The vector
 * overload checks sizes before handing over to the pointer overload.
 */
#include "Support/ProductBits.hpp"

#include "Platform/CoreML/OneDnn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace testsupport {

bool productsKeepBitsHoweverCut() {
    // A function-local static runs the lambda once, on the first call, and every later call
    // returns the cached answer.
    static const bool kept = [] {
        using dt = dnnl::memory::data_type;
        using tag = dnnl::memory::format_tag;
        // The weights' format tag::any leaves their layout to oneDNN, so the implementation it
        // reports is the one it picks freely for this shape.
        const dnnl::memory::desc src({64, 64}, dt::f32, tag::ab), weights({64, 64}, dt::f32, tag::any), dst({64, 64}, dt::f32, tag::ab);
        const dnnl::matmul::primitive_desc product(dnnl::matmul::desc(src, weights, dst), coreml::OneDnn::engine());
        // A prefix test: only implementation names starting with "brg" count as keeping bits.
        return std::string(product.impl_info_str()).rfind("brg", 0) == 0;
    }();
    return kept;
}

void expectSameProductValues(const float* actual, const float* expected, std::size_t count) {
    if (productsKeepBitsHoweverCut()) {
        EXPECT_EQ(0, std::memcmp(actual, expected, count * sizeof(float))) << "the product's bits differ";
        return;
    }
    // A chain of ops carries a rounding of its large values into its small ones: the scale is
    // the largest value's.
    double largest = 1.0;
    // Starting from 1.0 keeps the tolerance at 1e-4 or more; a largest expected magnitude of 250
    // gives a tolerance of 0.025.
    for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(static_cast<double>(expected[i])));
    const double tolerance = 1e-4 * largest;
    std::size_t off = 0, first = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::fabs(static_cast<double>(actual[i]) - expected[i]) <= tolerance) continue;
        // `off` counts every mismatch, while `first` records only the earliest one and stays
        // `count` when nothing differs.
        if (off++ == 0) first = i;
    }
    EXPECT_EQ(off, 0u) << off << " of " << count << " values differ, the first at " << first << ": "
                       << (first < count ? actual[first] : 0.0f) << " against " << (first < count ? expected[first] : 0.0f);
}

void expectSameProductValues(const std::vector<float>& actual, const std::vector<float>& expected) {
    // ASSERT_EQ returns from this function on a size mismatch, so the pointer overload never reads
    // past the shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    expectSameProductValues(actual.data(), expected.data(), actual.size());
}

}  // namespace testsupport
