// Where a prediction's time goes: the ops the recording thread runs, in order, and the team
// jobs it waited on, with nothing recorded outside a recording or on another thread.
#include "TestBundle.hpp"

#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace coreml;
using namespace coreml::testing;

namespace {

// Two elementwise ops over enough values to be shared out over a team.
constexpr int64_t kRows = 256, kColumns = 1024;

std::shared_ptr<MLModel> twoOps(TestBundle& bundle) {
    const std::string shape = "[" + std::to_string(kRows) + ", " + std::to_string(kColumns) + "]";
    return MLModel::load(bundle.write(shortProgram("tensor<fp32, " + shape + "> x",
                                                   "        tensor<fp32, " + shape + "> a = sigmoid(x = x);\n"
                                                   "        tensor<fp32, " + shape + "> y = add(x = a, y = x);")));
}

TEST(OpTimesTest, RecordsEachOpOfThePredictionsOnTheRecordingThreadOnly) {
    TestBundle bundle;
    const auto model = twoOps(bundle);
    const auto x = floatArray({kRows, kColumns}, std::vector<float>(static_cast<std::size_t>(kRows * kColumns), 0.5f));
    EXPECT_EQ(OpTimes::current(), nullptr);
    predict(*model, {{"x", x}});  // before the recording

    OpTimes times;
    {
        const OpTimes::Recording recording(times);
        EXPECT_EQ(OpTimes::current(), &times);
        predict(*model, {{"x", x}});
        predict(*model, {{"x", x}});
        std::thread([&] {
            EXPECT_EQ(OpTimes::current(), nullptr);
            predict(*model, {{"x", x}});
        }).join();
    }
    EXPECT_EQ(OpTimes::current(), nullptr);
    predict(*model, {{"x", x}});  // after it

    const auto ops = times.ops();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].name, "a");
    EXPECT_EQ(ops[0].type, "sigmoid");
    EXPECT_EQ(ops[1].name, "y");
    EXPECT_EQ(ops[1].type, "add");
    double waits = 0;
    int64_t jobs = 0;
    for (const OpTimes::Op& op : ops) {
        EXPECT_EQ(op.runs, 2);
        EXPECT_GT(op.seconds, 0.0);
        EXPECT_GE(op.waitSeconds, 0.0);
        EXPECT_LE(op.waitSeconds, op.seconds);
        waits += op.waitSeconds;
        jobs += op.teamJobs;
    }
    EXPECT_DOUBLE_EQ(times.teamWaitSeconds(), waits);
    EXPECT_EQ(times.teamJobs(), jobs);
    // Each op shares its values out over the team in one job per prediction.
    if (ThreadBudget::total() > 1) EXPECT_EQ(jobs, 4);
    else EXPECT_EQ(jobs, 0);
}

// An attention layer's head split and a width-512 block's change between channels first and
// channels last move a few tens of thousands of values each: the team shares them out, and
// each value lands where the permutation puts it.
TEST(OpTimesTest, LayoutMovesOfAFewTensOfThousandsOfValuesAreSharedOutOverTheTeam) {
    struct Case {
        const char* name;
        std::vector<int64_t> shape, perm;
    };
    const std::vector<Case> cases = {
        {"heads split, 24 wide", {1, 188, 8, 24}, {0, 2, 1, 3}},
        {"heads merged, 24 wide", {1, 8, 188, 24}, {0, 2, 1, 3}},
        {"keys transposed", {1, 188, 8, 24}, {0, 2, 3, 1}},
        {"channels first to last", {1, 512, 40}, {0, 2, 1}},
        {"channels last to first", {1, 40, 512}, {0, 2, 1}},
    };
    const auto text = [](const std::vector<int64_t>& values) {
        std::string out;
        for (const int64_t v : values) out += (out.empty() ? "" : ", ") + std::to_string(v);
        return "[" + out + "]";
    };
    for (const Case& c : cases) {
        std::vector<int64_t> moved;
        for (const int64_t axis : c.perm) moved.push_back(c.shape[static_cast<std::size_t>(axis)]);
        const std::string rank = std::to_string(c.perm.size());
        TestBundle bundle;
        const auto model = MLModel::load(bundle.write(shortProgram(
            "tensor<fp32, " + text(c.shape) + "> x",
            "        tensor<fp32, " + text(moved) + "> y = transpose(x = x, perm = tensor<int32, [" + rank + "]>(" + text(c.perm) + "));")));
        std::vector<float> values(static_cast<std::size_t>(std::accumulate(c.shape.begin(), c.shape.end(), int64_t{1}, std::multiplies<>())));
        std::iota(values.begin(), values.end(), 0.0f);
        OpTimes times;
        MLMultiArrayPtr y;
        {
            const OpTimes::Recording recording(times);
            y = predict(*model, {{"x", floatArray(c.shape, values)}});
        }
        EXPECT_EQ(times.teamJobs(), ThreadBudget::total() > 1 ? 1 : 0) << c.name;
        // Output position (i0, i1, ...) of the moved shape holds input element x[perm⁻¹(i)].
        std::vector<int64_t> strides(c.shape.size(), 1);
        for (std::size_t d = c.shape.size() - 1; d-- > 0;) strides[d] = strides[d + 1] * c.shape[d + 1];
        const float* out = y->data<float>();
        for (std::size_t k = 0; k < values.size(); ++k) {
            int64_t rest = static_cast<int64_t>(k), at = 0;
            for (std::size_t d = moved.size(); d-- > 0;) {
                at += rest % moved[d] * strides[static_cast<std::size_t>(c.perm[d])];
                rest /= moved[d];
            }
            ASSERT_EQ(out[k], values[static_cast<std::size_t>(at)]) << c.name << " at " << k;
        }
    }
}

}  // namespace
