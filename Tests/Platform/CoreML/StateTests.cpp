/*
 * Tests stateful prediction on models built with ToyProgram, written to a scratch folder, loaded
 * with MLModel::load and run through prediction with an MLState from makeState. The first test
 * checks that each state element type carries rows through read_state, slice_update and
 * write_state. The next two check that many threads running one loaded model get exactly their
 * single-thread outputs, first with a state per stream and then with a while_loop model that takes
 * no state. The last two check that a state may pass between functions of one bundle only when it
 * comes from that bundle and the declarations agree in shape and type.
 */
#include "TestBundle.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace coreml;
using namespace coreml::testing;
using mlbundle::NamedValue;
using mlbundle::ValueType;
using testsupport::ToyProgram;

namespace {

// A cache of two rows: each prediction writes `row` at row `at` with slice_update and returns
// the whole cache, so that the state's element type is what the rows travel through.
std::filesystem::path writeRowCache(const std::filesystem::path& folder, const std::string& dtype) {
    ToyProgram p;
    // "at" is an int32 [1] tensor holding the row index that the update targets.
    p.input("row", {dtype, {1, 3}}).input("at", testsupport::int32({1}));
    p.builder().state("cache", {dtype, {2, 3}});
    const std::string old = p.op({dtype, {2, 3}}, "old", "read_state", {{"input", "cache"}});
    // begin is `at` followed by 0, so at = 1 gives begin (1, 0).
    const std::string begin = p.op(testsupport::int32({2}), "begin", "concat",
                                   {{"values", "(at, " + p.ints({0}) + ")"}, {"axis", p.integer(0)}});
    // end is begin plus (1, 3), so at = 1 gives end (2, 3): exactly one row of three elements.
    const std::string end = p.op(testsupport::int32({2}), "end", "add", {{"x", begin}, {"y", p.ints({1, 3})}});
    const std::string updated = p.op({dtype, {2, 3}}, "updated", "slice_update",
                                     {{"x", old}, {"update", "row"}, {"begin", begin}, {"end", end}});
    // write_state produces no value, so it is declared with an empty output list.
    p.op(std::vector<NamedValue>{}, "write_state", {{"input", "cache"}, {"data", updated}});
    // Reading the state again after the write makes `y` show the cache as updated by this
    // prediction.
    p.op({dtype, {2, 3}}, "y", "read_state", {{"input", "cache"}});
    // Each bundle is named after its dtype, so all cases can share one scratch folder.
    const auto bundle = folder / (dtype + ".mlmodelc");
    p.write(bundle, {"y"});
    return bundle;
}

// Values are set one at a time through setFloatValue by flat index, whatever the element type; the
// tests use whole numbers, which fp16 and int32 both hold exactly.
MLMultiArrayPtr rowOf(MLMultiArrayDataType type, const std::vector<float>& values) {
    auto array = MLMultiArray::make({1, 3}, type);
    for (std::size_t k = 0; k < values.size(); ++k) array->setFloatValue(static_cast<int64_t>(k), values[k]);
    return array;
}

}  // namespace

TEST(StateTest, EveryStateElementTypeKeepsItsRows) {
    const struct {
        const char* dtype;
        MLMultiArrayDataType type;
    } cases[] = {
        {"fp16", MLMultiArrayDataType::float16},
        {"fp32", MLMultiArrayDataType::float32},
        {"fp64", MLMultiArrayDataType::float64},
        {"int32", MLMultiArrayDataType::int32},
    };
    testsupport::ScratchFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dtype);
        const auto model = MLModel::load(writeRowCache(folder.path(), c.dtype));
        // at() throws if the description has no state named "cache".
        const auto& description = model->modelDescription().stateDescriptionsByName.at("cache");
        EXPECT_EQ(description.dataType, c.type);
        EXPECT_EQ(description.multiArrayShape, (std::vector<int64_t>{2, 3}));

        const auto state = model->makeState();
        EXPECT_EQ(state->multiArray("cache")->dataType(), c.type);
        // A fresh state starts as six zeros.
        EXPECT_EQ(state->multiArray("cache")->toFloatVector(), std::vector<float>(6, 0.0f));
        // The lambda holds the state by reference, so each call builds on what the previous
        // prediction wrote.
        const auto step = [&](const std::vector<float>& row, int32_t at) {
            const auto result = model->prediction(MLDictionaryFeatureProvider({
                                                      {"row", MLFeatureValue::multiArray(rowOf(c.type, row))},
                                                      {"at", MLFeatureValue::multiArray(intArray({1}, {at}))},
                                                  }),
                                                  *state);
            return result->featureValue("y")->multiArrayValue()->toFloatVector();
        };
        // at = 1 fills the second row, flat positions 3 to 5, and leaves the first row zero.
        EXPECT_EQ(step({1, 2, 3}, 1), (std::vector<float>{0, 0, 0, 1, 2, 3}));
        // at = 0 overwrites the first row; the second row keeps 1, 2, 3 from the previous step.
        EXPECT_EQ(step({-4, 5, 6}, 0), (std::vector<float>{-4, 5, 6, 1, 2, 3}));
        // The prediction's write lands in the state's own buffer, so it is visible after the call
        // without reading any output.
        EXPECT_EQ(state->multiArray("cache")->toFloatVector(), (std::vector<float>{-4, 5, 6, 1, 2, 3}));
    }
}

// Several streams, each with a state of its own, predict on one loaded model at once: each
// stream's outputs are exactly those of the same stream run alone.
TEST(StateTest, StreamsWithTheirOwnStatesRunConcurrentlyOnOneModel) {
    testsupport::ScratchFolder folder;
    ToyProgram p;
    p.input("x", testsupport::fp32({1, 4}));
    // The memory is kept in fp16 while the arithmetic runs in fp32, so the program casts on the
    // way in and on the way out.
    p.builder().state("memory", {"fp16", {1, 4}});
    const std::string w = p.weight("w", testsupport::fp32({4, 4}), testsupport::randomValues(16, 0.7f, 7));
    const std::string old = p.op({"fp16", {1, 4}}, "old", "read_state", {{"input", "memory"}});
    const std::string wide = p.op(testsupport::fp32({1, 4}), "wide", "cast", {{"x", old}, {"dtype", p.text("fp32")}});
    const std::string mixed = p.op(testsupport::fp32({1, 4}), "mixed", "linear", {{"x", "x"}, {"weight", w}});
    const std::string sum = p.op(testsupport::fp32({1, 4}), "sum", "add", {{"x", mixed}, {"y", wide}});
    // Each step computes y = tanh(x·w + memory), with the memory read before this step's write.
    const std::string h = p.op(testsupport::fp32({1, 4}), "y", "tanh", {{"x", sum}});
    // h is narrowed to fp16 before it is stored, so the next step sees it rounded.
    const std::string narrow = p.op({"fp16", {1, 4}}, "narrow", "cast", {{"x", h}, {"dtype", p.text("fp16")}});
    p.op(std::vector<NamedValue>{}, "write_state", {{"input", "memory"}, {"data", narrow}});
    p.write(folder / "stream.mlmodelc", {"y"});
    const auto model = MLModel::load(folder / "stream.mlmodelc");

    // Each stream produces 40 outputs of 4 floats, 160 values in all.
    constexpr int streams = 6, steps = 40;
    const auto runStream = [&](int stream) {
        // Every call makes its own state, so streams never share a memory buffer.
        const auto state = model->makeState();
        std::vector<float> outputs;
        for (int step = 0; step < steps; ++step) {
            // The input depends on the stream and the step: stream 2 at step 3 feeds v = 2.03.
            const float v = static_cast<float>(stream) + 0.01f * static_cast<float>(step);
            const auto y = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(floatArray({1, 4}, {v, -v, 0.5f, 1}))}}),
                                             *state)
                               ->featureValue("y")
                               ->multiArrayValue()
                               ->toFloatVector();
            outputs.insert(outputs.end(), y.begin(), y.end());
        }
        return outputs;
    };
    std::vector<std::vector<float>> alone, together(streams);
    // Run sequentially first to get the reference output of each stream.
    for (int s = 0; s < streams; ++s) alone.push_back(runStream(s));
    std::vector<std::thread> threads;
    // s is captured by value because the loop variable keeps changing; `together` is sized in
    // advance so each thread writes only its own slot.
    for (int s = 0; s < streams; ++s) threads.emplace_back([&, s] { together[static_cast<std::size_t>(s)] = runStream(s); });
    for (auto& thread : threads) thread.join();
    for (int s = 0; s < streams; ++s) EXPECT_EQ(together[static_cast<std::size_t>(s)], alone[static_cast<std::size_t>(s)]) << "stream " << s;
    // Different streams give different outputs, so the equality above cannot pass only because
    // every stream computes the same thing.
    EXPECT_NE(alone[0], alone[1]);
}

// A recurrent model written as a while_loop over the frames of its input (the form converted
// GRUs take), collecting every hidden state in a list: threads running it at once get exactly
// what each gets alone.
TEST(StateTest, WhileLoopRecurrentModelRunsConcurrentlyOnOneModel) {
    // Seven frames of width 3 feed a hidden state of width 4.
    constexpr int64_t frames = 7, width = 3, hidden = 4;
    testsupport::ScratchFolder folder;
    ToyProgram p;
    p.input("frames", testsupport::fp32({frames, width}));
    auto& b = p.builder();
    const std::string wx = p.weight("wx", testsupport::fp32({hidden, width}), testsupport::randomValues(hidden * width, 0.8f, 3));
    const std::string wh = p.weight("wh", testsupport::fp32({hidden, hidden}), testsupport::randomValues(hidden * hidden, 0.8f, 4));
    const std::string bias = p.weight("bias", testsupport::fp32({hidden}), testsupport::randomValues(hidden, 0.3f, 5));
    const ValueType state = testsupport::fp32({1, hidden});
    // The writer spells a type by its dtype text when it has no shape: a list type goes in whole.
    const ValueType list{"list<tensor<fp32, [1, 4]>, ?>", {}};
    // The loop starts at counter 0 with an all-zero [1, 4] hidden state.
    b.constant("zero", testsupport::int32({}), "0").constant("h_start", state, "[0, 0, 0, 0]");
    // An empty list whose elements have shape (1, hidden).
    p.op(list, "empty", "make_list", {{"init_length", p.integer(0)}, {"elem_shape", "(" + p.integer(1) + ", " + p.integer(hidden) + ")"}});
    // The three loop variables come out of the loop as count, last (the final hidden state) and
    // states (the filled list).
    b.beginOp({{testsupport::int32({}), "count"}, {state, "last"}, {list, "states"}}, "while_loop", {{"loop_vars", "(zero, h_start, empty)"}}, "frames_loop");
    b.block("more_frames", {{testsupport::int32({}), "i0"}, {state, "h0"}, {list, "l0"}});
    // The loop continues while the counter is below 7.
    p.op({"bool", {}}, "more", "less", {{"x", "i0"}, {"y", p.integer(frames)}});
    b.endBlock({"more"});
    b.block("step", {{testsupport::int32({}), "i1"}, {state, "h1"}, {list, "l1"}});
    // Takes row i1 of the frames, giving a [3] vector.
    p.op(testsupport::fp32({width}), "frame", "gather", {{"x", "frames"}, {"indices", "i1"}, {"axis", p.integer(0)}});
    p.op(testsupport::fp32({hidden}), "from_frame", "linear", {{"x", "frame"}, {"weight", wx}, {"bias", bias}});
    p.op(testsupport::fp32({1, hidden}), "from_state", "linear", {{"x", "h1"}, {"weight", wh}});
    // The [4] term broadcasts against the [1, 4] term, so pre is [1, 4].
    p.op(testsupport::fp32({1, hidden}), "pre", "add", {{"x", "from_frame"}, {"y", "from_state"}});
    p.op(state, "h2", "tanh", {{"x", "pre"}});
    // Each iteration stores its hidden state at its own index, so the list ends with one entry per
    // frame.
    p.op(list, "l2", "list_write", {{"ls", "l1"}, {"index", "i1"}, {"value", "h2"}});
    p.op(testsupport::int32({}), "i2", "add", {{"x", "i1"}, {"y", p.integer(1)}});
    // The body hands back the next counter, hidden state and list, in the order of loop_vars.
    b.endBlock({"i2", "h2", "l2"});
    b.endOp();
    // Gathering indices 0 to 6 stacks the seven [1, 4] states into [7, 1, 4].
    p.op(testsupport::fp32({frames, 1, hidden}), "sequence", "list_gather", {{"ls", "states"}, {"indices", p.ints({0, 1, 2, 3, 4, 5, 6})}});
    p.write(folder / "recurrent.mlmodelc", {"last", "sequence"});
    const auto model = MLModel::load(folder / "recurrent.mlmodelc");

    // No state argument here; each seed gives its own input, drawn with 100 + seed.
    const auto run = [&](int seed) {
        const auto input = floatArray({frames, width}, testsupport::randomValues(frames * width, 1.0f, static_cast<uint32_t>(100 + seed)));
        const auto result = model->prediction(MLDictionaryFeatureProvider({{"frames", MLFeatureValue::multiArray(input)}}));
        auto values = result->featureValue("sequence")->multiArrayValue()->toFloatVector();
        const auto last = result->featureValue("last")->multiArrayValue()->toFloatVector();
        // `last` is appended after the sequence, so each result holds (7 + 1) × 4 = 32 floats.
        values.insert(values.end(), last.begin(), last.end());
        return values;
    };
    constexpr int threadCount = 6, rounds = 25;
    std::vector<std::vector<float>> alone;
    for (int t = 0; t < threadCount; ++t) alone.push_back(run(t));
    ASSERT_EQ(alone[0].size(), static_cast<std::size_t>((frames + 1) * hidden));
    // The last state is the sequence's last row.
    EXPECT_TRUE(std::equal(alone[0].end() - 2 * hidden, alone[0].end() - hidden, alone[0].end() - hidden));
    // Each thread counts into its own slot, so the counters need no atomics.
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            // Each thread repeats its run 25 times and counts every result that differs from its
            // reference.
            for (int round = 0; round < rounds; ++round)
                if (run(t) != alone[static_cast<std::size_t>(t)]) ++mismatches[static_cast<std::size_t>(t)];
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

namespace {

// A bundle of two functions over one fp16 state "cache" [1, 2]: "prefill" writes x into it,
// "generate" adds x to it; each returns the state. `generateState` is generate's declaration.
std::filesystem::path writeTwoFunctionBundle(const std::filesystem::path& bundle, const ValueType& generateState) {
    const ValueType pair{"fp16", {1, 2}};
    ToyProgram p;
    auto& b = p.builder();
    // prefill always declares fp16 [1, 2], whatever `generateState` is, so the two functions
    // disagree whenever the argument differs.
    b.function("prefill").input("x", pair).state("cache", pair);
    b.op(std::vector<NamedValue>{}, "write_state", {{"input", "cache"}, {"data", "x"}});
    b.op(pair, "y", "read_state", {{"input", "cache"}}).output("y");
    b.function("generate").input("x", generateState).state("cache", generateState);
    b.op(generateState, "old", "read_state", {{"input", "cache"}});
    b.op(generateState, "sum", "add", {{"x", "old"}, {"y", "x"}});
    b.op(std::vector<NamedValue>{}, "write_state", {{"input", "cache"}, {"data", "sum"}});
    b.op(generateState, "y", "read_state", {{"input", "cache"}}).output("y");
    // The output list is empty because each function names its own output "y" through output().
    p.write(bundle, {});
    return bundle;
}

// functionName picks which function of the bundle the loaded model runs.
std::shared_ptr<MLModel> loadFunction(const std::filesystem::path& bundle, const std::string& name) {
    MLModelConfiguration configuration;
    configuration.functionName = name;
    return MLModel::load(bundle, configuration);
}

// The input is always fp16 of shape [1, n], which matches prefill's declaration.
std::vector<float> runWith(const MLModel& model, MLState& state, const std::vector<float>& x) {
    auto array = MLMultiArray::make({1, static_cast<int64_t>(x.size())}, MLMultiArrayDataType::float16);
    for (std::size_t k = 0; k < x.size(); ++k) array->setFloatValue(static_cast<int64_t>(k), x[k]);
    return model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(array)}}), state)
        ->featureValue("y")
        ->multiArrayValue()
        ->toFloatVector();
}

}  // namespace

// A state made by one function of a multi-function bundle runs with another function of the same
// bundle when their state declarations agree, and both see one set of buffers.
TEST(StateTest, FunctionsOfOneBundleShareAStateOfTheSameDeclaration) {
    testsupport::ScratchFolder folder;
    const auto bundle = writeTwoFunctionBundle(folder / "pocket.mlmodelc", {"fp16", {1, 2}});
    const auto generate = loadFunction(bundle, "generate");
    const auto prefill = loadFunction(bundle, "prefill");
    // The state comes from generate but is first used by prefill.
    const auto state = generate->makeState();
    // prefill stores x, giving 3, 4.
    EXPECT_EQ(runWith(*prefill, *state, {3, 4}), (std::vector<float>{3, 4}));
    // generate adds 1, 1 to what prefill left, giving 4, 5, which shows the two functions share
    // one buffer.
    EXPECT_EQ(runWith(*generate, *state, {1, 1}), (std::vector<float>{4, 5}));
    EXPECT_EQ(state->multiArray("cache")->toFloatVector(), (std::vector<float>{4, 5}));
}

// Anything else is refused before the program runs: a state of another bundle (even a copy of
// this one), and a state whose declaration differs in shape or data type.
TEST(StateTest, StatesOfOtherBundlesOrOtherDeclarationsAreRefused) {
    testsupport::ScratchFolder folder;
    const auto bundle = writeTwoFunctionBundle(folder / "pocket.mlmodelc", {"fp16", {1, 2}});
    // The copy has the same contents but is a separate bundle, so a refusal here depends on which
    // bundle made the state, not on what it contains.
    const auto copy = folder / "copy.mlmodelc";
    std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
    const auto prefill = loadFunction(bundle, "prefill");
    const auto foreign = loadFunction(copy, "generate")->makeState();
    EXPECT_THROW(runWith(*prefill, *foreign, {3, 4}), MLModelError);
    // The state stays all zero because the refusal happens before anything is written.
    EXPECT_EQ(foreign->multiArray("cache")->toFloatVector(), (std::vector<float>{0, 0}));

    // One declaration differs only in shape, the other only in element type.
    for (const ValueType& declaration : {ValueType{"fp16", {1, 3}}, ValueType{"fp32", {1, 2}}}) {
        SCOPED_TRACE(declaration.dataType + " of " + std::to_string(declaration.shape.back()));
        // Bundles are named from type and last dimension, for example fp163.mlmodelc and
        // fp322.mlmodelc.
        const auto other = writeTwoFunctionBundle(folder / (declaration.dataType + std::to_string(declaration.shape.back()) + ".mlmodelc"),
                                                  declaration);
        const auto state = loadFunction(other, "generate")->makeState();
        // prefill of that bundle still declares fp16 [1, 2], which disagrees with the state
        // generate made.
        EXPECT_THROW(runWith(*loadFunction(other, "prefill"), *state, {3, 4}), MLModelError);
    }
}
