// Where a prediction's time goes: the ops the recording thread runs, in order, and the team
// jobs it waited on, with nothing recorded outside a recording or on another thread.
#include "TestBundle.hpp"

#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

#include <gtest/gtest.h>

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

}  // namespace
