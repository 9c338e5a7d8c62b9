/*
 * Tests what MLModel::prediction does once a program has loaded. The checks cover feature
 * validation, flexible shapes, output backings supplied by the caller, concurrent and batched
 * calls, state, buffer reuse, views of inputs and large tensors. Each test writes a small program
 * into a TestBundle through loadProgram. It feeds arrays built by floatArray or intArray, then
 * compares the results exactly or within a stated tolerance. Several tests check that an input
 * array is untouched after a run, or that an array given as an output backing is the same object
 * returned and is filled where it lies.
 */
#include "TestBundle.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <tuple>
#include <cmath>
#include <thread>

using namespace coreml;
using namespace coreml::testing;

namespace {

// Returns the MLModelError message of one prediction, or an empty string on success. Other
// exception types propagate.
std::string predictionError(const MLModel& model, const MLFeatureProvider& input) {
    try {
        model.prediction(input);
        return "";
    } catch (const MLModelError& e) {
        return e.what();
    }
}

// The outputs default to y, the value most bodies here define last.
std::shared_ptr<MLModel> loadProgram(TestBundle& bundle, const std::string& parameters, const std::string& body,
                                     const std::string& outputs = "y") {
    return MLModel::load(bundle.write(shortProgram(parameters, body, outputs)));
}

}  // namespace

TEST(MLModelPredictionTest, MissingOrIllShapedInputsNameTheFeature) {
    TestBundle bundle;
    // audio_length is not used by the body. It is still a declared input and must be supplied.
    const auto model = loadProgram(bundle, "tensor<fp32, [1, 3]> audio_signal, tensor<int32, [1]> audio_length",
                                   "        tensor<fp32, [1, 3]> y = mul(x = audio_signal, y = fp32(2.0));");
    const auto signal = MLFeatureValue::multiArray(floatArray({1, 3}, {1, 2, 3}));
    const auto length = MLFeatureValue::multiArray(intArray({1}, {3}));
    const struct {
        const char* name;
        std::map<std::string, MLFeatureValue> features;
        const char* expected;
    } cases[] = {
        {"missing", {{"audio_signal", signal}}, "missing input feature \"audio_length\""},
        {"wrong shape", {{"audio_signal", MLFeatureValue::multiArray(floatArray({1, 4}, {1, 2, 3, 4}))}, {"audio_length", length}},
         "input feature \"audio_signal\" has shape [1, 4] but the model expects [1, 3]"},
        {"not an array", {{"audio_signal", signal}, {"audio_length", MLFeatureValue::int64(3)}}, "input feature \"audio_length\" is not a multi-array"},
    };
    // Messages are compared in full, not searched, so their exact wording is part of the test.
    for (const auto& c : cases) EXPECT_EQ(predictionError(*model, MLDictionaryFeatureProvider(c.features)), c.expected) << c.name;
    const auto result = model->prediction(MLDictionaryFeatureProvider({{"audio_signal", signal}, {"audio_length", length}}));
    // Only the declared output y comes back.
    EXPECT_EQ(result->featureNames(), (std::vector<std::string>{"y"}));
    EXPECT_EQ(result->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{2, 4, 6}));
}

TEST(MLModelPredictionTest, FlexibleDimensionsAcceptAnyLengthInRange) {
    TestBundle bundle;
    // The range gives x a first dimension fixed at 1 and a second from 1 to −1. The lengths below,
    // up to 300, all pass.
    const auto model = MLModel::load(bundle.write(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> x) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?, 2]>>>>((("RangeDims", {{"x", [[1, 1], [1, -1]]}})))] {
        tensor<fp32, [1, ?]> s = softmax(x = x, axis = int32(-1));
        tensor<fp32, [1]> y = reduce_sum(x = s, axes = tensor<int32, [1]>([1]));
    } -> (y);
}
)"));
    const auto& x = model->modelDescription().inputDescriptionsByName.at("x");
    EXPECT_EQ(x.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
    // The softmax of any row sums to 1, so every length gives 1 within 1e-5.
    for (int length : {1, 7, 300}) {
        const auto out = predict(*model, {{"x", floatArray({1, length}, std::vector<float>(static_cast<std::size_t>(length), 0.5f))}});
        EXPECT_NEAR(out->floatValue(0), 1.0f, 1e-5f) << length;
    }
    // A [2, 2] array breaks the fixed first dimension of 1, and the error names x.
    EXPECT_NE(predictionError(*model, MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(floatArray({2, 2}, {1, 2, 3, 4}))}})).find("\"x\""),
              std::string::npos);
}

TEST(MLModelPredictionTest, OutputBackingsAreFilledInPlace) {
    TestBundle bundle;
    const auto model = loadProgram(bundle, "tensor<fp32, [2, 3]> x", "        tensor<fp32, [2, 3]> y = add(x = x, y = fp32(1.0));");
    const auto input = floatArray({2, 3}, {1, 2, 3, 4, 5, 6});

    // Caller memory with rows padded to 4 floats: the padding must stay untouched.
    auto* memory = new float[8]{0, 0, 0, -9, 0, 0, 0, -9};
    // With strides {4, 1}, element (r, c) sits at memory[4r + c], so memory[3] and memory[7] are
    // padding.
    auto padded = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {4, 1}, memory, [](void* p) { delete[] static_cast<float*>(p); });
    // An fp16 backing means the fp32 result is stored in the backing's type. The integers 2 to 7
    // are exact there.
    const auto half = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
    for (const auto& backing : {padded, half}) {
        MLPredictionOptions options;
        options.outputBackings["y"] = backing;
        const auto result = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(input)}}), options);
        // The result holds the very backing array, compared by pointer.
        EXPECT_EQ(result->featureValue("y")->multiArrayValue(), backing);
        EXPECT_EQ(backing->toFloatVector(), (std::vector<float>{2, 3, 4, 5, 6, 7}));
    }
    EXPECT_EQ(memory[3], -9);
    EXPECT_EQ(memory[7], -9);

    // The backing is the very array that feeds the input: the result replaces it.
    MLPredictionOptions same;
    // Input and output share one array, so each run adds 1 in place. After two runs x + 2 gives
    // [3, 4, 5, 6, 7, 8].
    same.outputBackings["y"] = input;
    model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(input)}}), same);
    model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(input)}}), same);
    EXPECT_EQ(input->toFloatVector(), (std::vector<float>{3, 4, 5, 6, 7, 8}));

    MLPredictionOptions wrong;
    // A [3, 2] backing has the right element count but the wrong shape, and the prediction throws.
    wrong.outputBackings["y"] = MLMultiArray::make({3, 2}, MLMultiArrayDataType::float32);
    EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(input)}}), wrong), MLModelError);
}

TEST(MLModelPredictionTest, ConcurrentPredictionsOnOneModelStayApart) {
    TestBundle bundle;
    const std::string weights = bundle.fp32Blob({1, 2, 3, 4, 5, 6, 7, 8});
    const auto model = loadProgram(bundle, "tensor<fp32, [1, 4]> x", R"(
        tensor<fp32, [2, 4]> w = const()[name = string("w"), val = tensor<fp32, [2, 4]>()" + weights + R"()];
        tensor<fp32, [1, 2]> h = linear(x = x, weight = w);
        tensor<fp32, [1, 2]> y = mul(x = h, y = h);)");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Eight threads make 200 predictions each on one model, each with its own input values.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const float v = static_cast<float>(t * 1000 + i);
                const auto out = predict(*model, {{"x", floatArray({1, 4}, {v, 0, 0, 1})}})->toFloatVector();
                // The weight rows are [1, 2, 3, 4] and [5, 6, 7, 8]. x = [v, 0, 0, 1] gives h =
                // [v+4, 5v+8], and y squares each. For example, t = 1 and i = 0 give v = 1000 and
                // y = [1004², 5008²].
                if (out != std::vector<float>{(v + 4) * (v + 4), (5 * v + 8) * (5 * v + 8)}) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MLModelPredictionTest, BatchPredictionsKeepOrderAndOwnArrays) {
    TestBundle bundle;
    const auto model = loadProgram(bundle, "tensor<fp32, [2]> x", "        tensor<fp32, [2]> y = mul(x = x, y = x);");
    std::vector<std::shared_ptr<MLFeatureProvider>> items;
    for (int i = 0; i < 3; ++i)
        items.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"x", MLFeatureValue::multiArray(floatArray({2}, {static_cast<float>(i), 1}))}}));
    // Item i has x = [i, 1], so result i must be [i², 1]. A reordered batch fails.
    const auto results = model->predictions(MLArrayBatchProvider(items));
    ASSERT_EQ(results.count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(results.features(i)->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{static_cast<float>(i * i), 1}));
}

TEST(MLModelPredictionTest, StateCarriesAcrossPredictions) {
    TestBundle bundle;
    // acc is read, added to x, written back and read again as y.
    const auto model = loadProgram(bundle, "tensor<fp16, [1, 2]> x, state<tensor<fp16, [1, 2]>> acc", R"(
        tensor<fp16, [1, 2]> old = read_state(input = acc)[name = string("old")];
        tensor<fp16, [1, 2]> sum = add(x = old, y = x)[name = string("sum")];
        write_state(data = sum, input = acc)[name = string("store")];
        tensor<fp16, [1, 2]> y = read_state(input = acc)[name = string("y")];)");
    const auto& states = model->modelDescription().stateDescriptionsByName;
    ASSERT_EQ(states.count("acc"), 1u);
    EXPECT_EQ(states.at("acc").dataType, MLMultiArrayDataType::float16);
    // A state is described apart and is not an input feature.
    EXPECT_EQ(model->modelDescription().inputDescriptionsByName.count("acc"), 0u);

    const auto input = floatArray({1, 2}, {1, 2});
    const MLDictionaryFeatureProvider features({{"x", MLFeatureValue::multiArray(input)}});
    // The first run returns x itself, so a new state starts at zeros.
    auto state = model->makeState();
    EXPECT_EQ(model->prediction(features, *state)->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{1, 2}));
    // The second run adds x again: [1, 2] + [1, 2] = [2, 4].
    EXPECT_EQ(model->prediction(features, *state)->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{2, 4}));
    EXPECT_EQ(state->multiArray("acc")->toFloatVector(), (std::vector<float>{2, 4}));
    // A value written into the state from outside is seen by the next run: 100 + 1 and 4 + 2 give
    // [101, 6].
    state->multiArray("acc")->setFloatValue(0, 100);
    EXPECT_EQ(model->prediction(features, *state)->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{101, 6}));

    const auto fresh = model->makeState();
    // A second state starts from zeros, apart from the first.
    EXPECT_EQ(model->prediction(features, *fresh)->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{1, 2}));
    // A model with state refuses a prediction made without one.
    EXPECT_THROW(model->prediction(features), MLModelError);

    TestBundle otherBundle;
    const auto other = loadProgram(otherBundle, "tensor<fp16, [1, 2]> x, state<tensor<fp16, [1, 2]>> acc",
                                   "        tensor<fp16, [1, 2]> y = read_state(input = acc);");
    // A state made by one model is refused by another, even one with the same declaration.
    EXPECT_THROW(other->prediction(features, *state), MLModelError);
}

TEST(MLModelPredictionTest, RepeatedPredictionsReuseTheirBuffers) {
    // A chain long enough that a wrong buffer reuse (a value overwritten before its last use)
    // would change the result.
    TestBundle bundle;
    const auto model = loadProgram(bundle, "tensor<fp32, [3]> x", R"(
        tensor<fp32, [3]> a = add(x = x, y = fp32(1.0));
        tensor<fp32, [3]> b = mul(x = a, y = fp32(2.0));
        tensor<fp32, [3]> c = sub(x = b, y = a);
        tensor<fp32, [3]> d = mul(x = c, y = x);
        tensor<fp32, [3]> e = add(x = d, y = b);
        tensor<fp32, [3]> y = add(x = e, y = a);)");
    // Three rounds, so later rounds run on the buffers left by earlier ones.
    for (int round = 0; round < 3; ++round) {
        // a = x+1, b = 2a, c = a, d = a·x, e = a·x + 2a, y = a·x + 3a
        const auto out = predict(*model, {{"x", floatArray({3}, {1, 2, 3})}});
        // x = [1, 2, 3] gives a = [2, 3, 4], a·x = [2, 6, 12] and 3a = [6, 9, 12], so y = [8, 15,
        // 24].
        EXPECT_EQ(out->toFloatVector(), (std::vector<float>{8, 15, 24}));
    }
}

TEST(MLModelPredictionTest, WindowsOfInputsAreReadInPlaceAndRowsWrittenInPlaceNeverIntoAnInput) {
    // A cache [2, 2, 3] of keys and values: windows and reshapes of it are views of the input,
    // a row is written into a computed copy in place, into a view only through a copy, and a
    // value read again later keeps its rows.
    TestBundle bundle;
    const auto model = loadProgram(bundle, "tensor<fp32, [2, 2, 3]> cache, tensor<fp32, [1, 3]> row", R"(
        tensor<fp32, [1, 2, 3]> k = slice_by_index(x = cache, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 2, 3]));
        tensor<fp32, [1, 2, 3]> v = slice_by_index(x = cache, begin = tensor<int32, [3]>([1, 0, 0]), end = tensor<int32, [3]>([2, 2, 3]));
        tensor<fp32, [2, 3]> keys = reshape(x = k, shape = tensor<int32, [2]>([2, 3]));
        tensor<fp32, [2, 3]> values = reshape(x = v, shape = tensor<int32, [2]>([2, 3]));
        tensor<fp32, [1, 3]> second = slice_by_index(x = values, begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([2, 3]));
        tensor<fp32, [2, 3]> newKeys = slice_update(x = keys, update = row, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 3]));
        tensor<fp32, [2, 3]> doubled = mul(x = values, y = fp32(2.0));
        tensor<fp32, [2, 3]> newValues = slice_update(x = doubled, update = row, begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([2, 3]));
        tensor<fp32, [2, 3]> scaled = mul(x = keys, y = fp32(3.0));
        tensor<fp32, [2, 3]> written = slice_update(x = scaled, update = row, begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([2, 3]));
        tensor<fp32, [2, 3]> y = add(x = scaled, y = written);)",
                                   "newKeys, newValues, second, values, y");
    // Half 0 of the cache, the keys, holds 1 to 6. Half 1, the values, holds 7 to 12.
    const std::vector<float> cacheValues{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto cache = floatArray({2, 2, 3}, cacheValues);
    const auto row = floatArray({1, 3}, {-1, -2, -3});
    for (int round = 0; round < 2; ++round) {
        const auto out = model->prediction(MLDictionaryFeatureProvider({{"cache", MLFeatureValue::multiArray(cache)}, {"row", MLFeatureValue::multiArray(row)}}));
        EXPECT_EQ(out->featureValue("newKeys")->multiArrayValue()->toFloatVector(), (std::vector<float>{-1, -2, -3, 4, 5, 6}));
        // The values doubled are [14, 16, 18] and [20, 22, 24]. The write replaces the second row
        // with row.
        EXPECT_EQ(out->featureValue("newValues")->multiArrayValue()->toFloatVector(), (std::vector<float>{14, 16, 18, -1, -2, -3}));
        // second is the last row of values, [10, 11, 12], and is unchanged by the write into
        // doubled.
        EXPECT_EQ(out->featureValue("second")->multiArrayValue()->toFloatVector(), (std::vector<float>{10, 11, 12}));
        EXPECT_EQ(out->featureValue("values")->multiArrayValue()->toFloatVector(), (std::vector<float>{7, 8, 9, 10, 11, 12}));
        // scaled + written: the first row doubled, the second tripled plus the written row.
        EXPECT_EQ(out->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{6, 12, 18, 11, 13, 15}));
        // The input cache is unchanged after both rounds.
        EXPECT_EQ(cache->toFloatVector(), cacheValues);
    }

    // A window read out after an output written over the very input it was taken from: it
    // still holds the input as it was when predicted.
    TestBundle stateBundle;
    const auto state = loadProgram(stateBundle, "tensor<fp32, [2, 3]> cache, tensor<fp32, [1, 3]> row", R"(
        tensor<fp32, [2, 3]> next = slice_update(x = cache, update = row, begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([2, 3]));
        tensor<fp32, [1, 3]> old = slice_by_index(x = cache, begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([2, 3]));)",
                                   "next, old");
    const auto carried = floatArray({2, 3}, {1, 2, 3, 4, 5, 6});
    MLPredictionOptions overInput;
    // carried is both the cache input and the backing of next. next is written over the same input
    // that old is sliced from.
    overInput.outputBackings["next"] = carried;
    const auto out = state->prediction(MLDictionaryFeatureProvider({{"cache", MLFeatureValue::multiArray(carried)}, {"row", MLFeatureValue::multiArray(row)}}),
                                       overInput);
    EXPECT_EQ(carried->toFloatVector(), (std::vector<float>{1, 2, 3, -1, -2, -3}));
    // old still reads [4, 5, 6], the second row before the write.
    EXPECT_EQ(out->featureValue("old")->multiArrayValue()->toFloatVector(), (std::vector<float>{4, 5, 6}));
}

TEST(MLModelPredictionTest, LargeTensorsSplitAcrossWorkerThreadsMatchAPlainLoop) {
    constexpr int rows = 256, cols = 512;
    TestBundle bundle;
    const auto model = loadProgram(bundle, "tensor<fp32, [256, 512]> x", R"(
        tensor<fp32, [256, 512]> a = mul(x = x, y = fp32(2.0));
        tensor<fp32, [256, 512]> b = add(x = a, y = x);
        tensor<fp32, [256, 512]> r = tanh(x = b);
        tensor<fp32, [256, 512]> y = softmax(x = r, axis = int32(-1));)");
    // The reference is computed in float: a + x = 3x, tanh, then a row softmax as exp over the row
    // sum. tanh keeps exp within [e⁻¹, e].
    auto expectedFor = [&](float shift) {
        std::vector<float> input(rows * cols), expected(rows * cols);
        for (int i = 0; i < rows * cols; ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f) + shift;
        for (int r = 0; r < rows; ++r) {
            float sum = 0;
            for (int c = 0; c < cols; ++c) sum += expected[r * cols + c] = std::exp(std::tanh(3 * input[r * cols + c]));
            for (int c = 0; c < cols; ++c) expected[r * cols + c] /= sum;
        }
        return std::pair{input, expected};
    };
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread uses its own shift, so results mixed between threads would mismatch.
            const auto [input, expected] = expectedFor(0.1f * static_cast<float>(t));
            for (int round = 0; round < 3; ++round) {
                const auto out = predict(*model, {{"x", floatArray({rows, cols}, input)}})->toFloatVector();
                // Each output is about 1/512 ≈ 0.00195, so the tolerance of 4e-6 is about 0.2% of
                // a value.
                for (std::size_t i = 0; i < out.size(); ++i)
                    if (std::fabs(out[i] - expected[i]) > 1e-6f * 4) ++mismatches;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(MLModelPredictionTest, PaddedInputRowsAreReadThroughTheirStrides) {
    TestBundle bundle;
    const auto model = loadProgram(bundle, "tensor<fp32, [2, 3]> x", "        tensor<fp32, [2, 3]> y = mul(x = x, y = fp32(2.0));");
    // Rows padded to 4 floats, the padding holding values that must not be read.
    auto* memory = new float[8]{1, 2, 3, 99, 4, 5, 6, 99};
    const auto padded = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {4, 1}, memory,
                                           [](void* p) { delete[] static_cast<float*>(p); });
    // Strides {4, 1} step over memory[3] and memory[7], so the result is 2·[1, 2, 3, 4, 5, 6].
    const auto result = predict(*model, {{"x", padded}});
    EXPECT_EQ(result->toFloatVector(), (std::vector<float>{2, 4, 6, 8, 10, 12}));
}

namespace {

// Uniform values in [−1, 1) from a fixed seed, so the three runs below see identical numbers.
std::vector<float> randomValues(int64_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) v = uniform(generator);
    return values;
}

// A key-and-value cache [2, rows, width] cut into its halves, then `n` rows written into each
// half at `at` through a padding of n rows (so a write at the end stays in bounds), and the
// halves joined back:
// `order` "k, v" or "v, k"; `after` adds ops after the write.
std::string cacheWriteBody(int64_t rows, int64_t width, int64_t n, const std::string& order, const std::string& after) {
    // Joins the dimensions with ", " for a shape or literal.
    const auto dims = [](std::initializer_list<int64_t> d) {
        std::string text;
        for (const int64_t v : d) text += (text.empty() ? "" : ", ") + std::to_string(v);
        return text;
    };
    const std::string r = std::to_string(rows), w = std::to_string(width), padded = std::to_string(rows + n);
    // begin = [at, 0] and end = begin + [n, width]. pad is n zero rows, so for rows 7, n 2 and at
    // 7 the write spans rows 7 to 9 of a 9-row padded half.
    std::string body =
        "        tensor<int32, [2]> begin = concat(values = (at, tensor<int32, [1]>([0])), axis = int32(0));\n"
        "        tensor<int32, [2]> end = add(x = begin, y = tensor<int32, [2]>([" + dims({n, width}) + "]));\n"
        "        tensor<fp32, [" + dims({n, width}) + "]> pad = fill(shape = tensor<int32, [2]>([" + dims({n, width}) + "]), value = fp32(0.0));\n";
    // k is cache[0] and v is cache[1], each cut out as [1, rows, width] and reshaped to [rows,
    // width].
    for (const std::string half : {"k", "v"}) {
        const std::string first = half == "k" ? "0" : "1";
        body += "        tensor<fp32, [1, " + r + ", " + w + "]> " + half + "3 = slice_by_index(x = cache, begin = tensor<int32, [3]>([" + first +
                ", 0, 0]), end = tensor<int32, [3]>([" + std::to_string(std::stoi(first) + 1) + ", " + r + ", " + w + "]));\n"
                "        tensor<fp32, [" + r + ", " + w + "]> " + half + " = reshape(x = " + half + "3, shape = tensor<int32, [2]>([" + r + ", " + w + "]));\n";
    }
    // Each half is padded, written, then cut back to its first rows rows. Written rows that land
    // in the padding are dropped.
    for (const std::string half : {"k", "v"}) {
        body += "        tensor<fp32, [" + padded + ", " + w + "]> " + half + "_padded = concat(values = (" + half + ", pad), axis = int32(0));\n"
                "        tensor<fp32, [" + padded + ", " + w + "]> " + half + "_written = slice_update(x = " + half + "_padded, update = rows, begin = begin, end = end);\n"
                "        tensor<fp32, [" + r + ", " + w + "]> " + half + "_kept = slice_by_index(x = " + half + "_written, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([" + r + ", " + w + "]));\n"
                "        tensor<fp32, [1, " + r + ", " + w + "]> " + half + "_back = reshape(x = " + half + "_kept, shape = tensor<int32, [3]>([1, " + r + ", " + w + "]));\n";
    }
    // "v, k" joins the halves swapped, so y does not lay out like the cache.
    const std::string joined = order == "k, v" ? "k_back, v_back" : "v_back, k_back";
    return body + "        tensor<fp32, [2, " + r + ", " + w + "]> y = concat(values = (" + joined + "), axis = int32(0));\n" + after;
}

}  // namespace

// A cache written a row per step and handed back as its own output backing: the rows are written
// where it lies and the same array comes back, with the very values of a prediction into fresh
// arrays and of the program with its padded writes kept apart, for odd shapes and writes that
// reach into the padding. Where the cache is still read after the write, or its halves come back
// in the other order, the prediction copies, with the same values.
TEST(MLModelPredictionTest, ACacheGivenUpAsItsOwnBackingIsWrittenWhereItLies) {
    struct Case {
        const char* name;
        std::string order, after, outputs;
    };
    // The third case reads the cache again after the write, through a mul by 1 that must see the
    // original values.
    const Case cases[] = {
        {"halves joined as they lie", "k, v", "", "y"},
        {"halves joined the other way round", "v, k", "", "y"},
        {"the cache read after the write", "k, v", "        tensor<fp32, [2, ROWS, WIDTH]> before = mul(x = cache, y = fp32(1.0));\n", "y, before"},
    };
    // rows, width, written rows, at: the last two reach into the padding, partly and wholly.
    for (const auto& [rows, width, n, at] : {std::tuple<int64_t, int64_t, int64_t, int32_t>{5, 3, 1, 0}, {5, 3, 1, 4}, {1, 1, 1, 0}, {7, 5, 3, 5}, {7, 5, 2, 7}}) {
        // For {7, 5, 3, 5}, rows 5 and 6 land in the cache and row 7 in the padding. For {7, 5, 2,
        // 7}, both rows fall wholly in the padding, leaving y equal to the cache.
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << rows << " x " << width << ", " << n << " rows at " << at);
            std::string after = c.after;
            // Replaces every ROWS and WIDTH in the extra ops with this shape's numbers.
            for (const auto& [key, value] : {std::pair<std::string, int64_t>{"ROWS", rows}, {"WIDTH", width}})
                for (std::size_t p = after.find(key); p != std::string::npos; p = after.find(key)) after.replace(p, key.size(), std::to_string(value));
            const std::string inputs = "tensor<fp32, [2, " + std::to_string(rows) + ", " + std::to_string(width) + "]> cache, tensor<fp32, [" +
                                       std::to_string(n) + ", " + std::to_string(width) + "]> rows, tensor<int32, [1]> at";
            const std::string body = cacheWriteBody(rows, width, n, c.order, after);
            TestBundle foldedBundle, plainBundle;
            const auto folded = MLModel::load(foldedBundle.write(shortProgram(inputs, body, c.outputs)));
            // plain also returns k_padded and v_written as outputs, so its run computes them
            // separately. Its y is the reference.
            const auto plain = MLModel::load(plainBundle.write(shortProgram(inputs, body, c.outputs + ", k_padded, v_written")));
            // Fixed seeds keep the start cache and the written rows the same for all three runs.
            const std::vector<float> start = randomValues(2 * rows * width, 81);
            const auto written = floatArray({n, width}, randomValues(n * width, 82));
            const auto position = intArray({1}, {at});
            const auto run = [&](const MLModel& model, const MLMultiArrayPtr& cache, const MLPredictionOptions& options) {
                return model.prediction(MLDictionaryFeatureProvider({{"cache", MLFeatureValue::multiArray(cache)},
                                                                     {"rows", MLFeatureValue::multiArray(written)},
                                                                     {"at", MLFeatureValue::multiArray(position)}}),
                                        options);
            };
            // expected and fresh run on new arrays, so neither shares memory with the cache given
            // up below.
            const auto expected = run(*plain, floatArray({2, rows, width}, start), {});
            const auto fresh = run(*folded, floatArray({2, rows, width}, start), {});
            const auto cache = floatArray({2, rows, width}, start);
            MLPredictionOptions givenUp;
            givenUp.outputBackings["y"] = cache;
            const auto inPlace = run(*folded, cache, givenUp);
            // The result returns the given-up cache itself, compared by pointer.
            EXPECT_EQ(inPlace->featureValue("y")->multiArrayValue(), cache);
            EXPECT_EQ(cache->toFloatVector(), expected->featureValue("y")->multiArrayValue()->toFloatVector());
            EXPECT_EQ(fresh->featureValue("y")->multiArrayValue()->toFloatVector(), expected->featureValue("y")->multiArrayValue()->toFloatVector());
            if (c.outputs != "y") {
                // before = cache·1 must still equal the start values, so the cache read after the
                // write sees it as it was.
                EXPECT_EQ(inPlace->featureValue("before")->multiArrayValue()->toFloatVector(), start);
            }
        }
    }
}
