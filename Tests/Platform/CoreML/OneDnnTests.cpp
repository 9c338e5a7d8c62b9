// oneDNN's gemm shared out in blocks of C against a plain double-precision loop.
#include "Platform/CoreML/OneDnn.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Values in about [-1, 1].
std::vector<float> randomValues(int64_t count, uint32_t seed) { return testsupport::randomValues(static_cast<std::size_t>(count), 0.5f, seed); }

struct GemmCase {
    int64_t m, n, k;
    bool ta, tb;
    float beta;
};

// The blocks of C are cut along its longer side: many rows, or a few rows by many columns.
TEST(OneDnnTest, SgemmBlocksMatchAPlainLoop) {
    const std::vector<GemmCase> cases = {
        {300, 20, 15, false, false, 0.0f}, {300, 20, 15, true, true, 1.0f}, {3, 500, 40, false, true, 0.0f},
        {3, 500, 40, true, false, 1.0f},   {1, 1, 7, false, false, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << " ta " << c.ta << " tb " << c.tb << " beta " << c.beta);
        const auto a = randomValues(c.m * c.k, 5), b = randomValues(c.k * c.n, 6), before = randomValues(c.m * c.n, 7);
        std::vector<float> out = before;
        coreml::OneDnn::sgemm(c.ta, c.tb, c.m, c.n, c.k, a.data(), c.ta ? c.m : c.k, b.data(), c.tb ? c.k : c.n, c.beta, out.data(), c.n);
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t j = 0; j < c.n; ++j) {
                double expected = c.beta * before[static_cast<std::size_t>(i * c.n + j)];
                for (int64_t p = 0; p < c.k; ++p)
                    expected += static_cast<double>(a[static_cast<std::size_t>(c.ta ? p * c.m + i : i * c.k + p)]) * b[static_cast<std::size_t>(c.tb ? j * c.k + p : p * c.n + j)];
                ASSERT_NEAR(out[static_cast<std::size_t>(i * c.n + j)], expected, 1e-4) << i << "," << j;
            }
    }
}

// The process's thread count, from the kernel's account.
int processThreads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// With a budget of one thread (run again alone, in a process of its own, with VOCALITH_THREADS=1),
// a product the team does not share out runs on the calling thread: oneDNN starts no OpenMP team
// of its own for it.
TEST(OneDnnTest, SgemmOnABudgetOfOneStartsNoThreads) {
    if (coreml::ThreadBudget::total() != 1) GTEST_SKIP() << "needs a budget of one thread";
    constexpr int64_t n = 256;
    const auto a = randomValues(n * n, 5), b = randomValues(n * n, 6);
    std::vector<float> out(static_cast<std::size_t>(n * n));
    const int before = processThreads();
    coreml::OneDnn::sgemm(false, false, n, n, n, a.data(), n, b.data(), n, 0.0f, out.data(), n);
    EXPECT_EQ(processThreads(), before);
}

}  // namespace
