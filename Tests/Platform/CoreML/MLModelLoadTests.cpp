/*
 * Tests that load compiled model bundles and run them end to end. The inputs are a checked-in
 * fixture, programs written into temporary bundles through TestBundle and shortProgram, and
 * bundles damaged on purpose. Each load test goes through MLModel::load. It then either predicts
 * through the helper predict or checks that the MLModelError thrown names both the fault and the
 * bundle. Parser tests call MilParser::parse directly to check the limits on text size, nesting
 * depth and counts. Weight tests write their blobs first, because fp32Blob and fp16Blob return the
 * literal that a const must embed to reach the stored values.
 */
#include "TestBundle.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MilParser.hpp"
#include "Platform/CoreML/Tensor.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <random>

using namespace coreml;
using namespace coreml::testing;

namespace {

// Compiled bundle of a two-input fp16 model in the fixtures folder. The first test shows it
// multiplies x and y elementwise over shape [1, 10].
const std::filesystem::path kFixture = std::filesystem::path(VOCALITH_FIXTURES_DIR) / "coreml/add_model.mlmodelc";

// The error message of a failed load, or "" when it loads.
std::string loadError(const std::filesystem::path& bundle, const MLModelConfiguration& configuration = {}) {
    // Only MLModelError is caught. Any other exception type escapes and fails the calling test
    // instead of being read as a message.
    try {
        MLModel::load(bundle, configuration);
        return "";
    } catch (const MLModelError& e) {
        return e.what();
    }
}

}  // namespace

TEST(MLModelLoadTest, GenuineCompiledBundleLoadsDescribesAndRuns) {
    const auto model = MLModel::load(kFixture);
    const auto& d = model->modelDescription();
    // The fixture has two inputs, x and y. Only the description of x is checked field by field.
    ASSERT_EQ(d.inputDescriptionsByName.size(), 2u);
    const auto& x = d.inputDescriptionsByName.at("x");
    EXPECT_EQ(x.multiArrayShape, (std::vector<int64_t>{1, 10}));
    EXPECT_EQ(x.dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(x.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::fixed);
    ASSERT_EQ(d.outputDescriptionsByName.count("var_3"), 1u);
    EXPECT_EQ(d.outputDescriptionsByName.at("var_3").dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(d.metadata.at("com.github.apple.coremltools.version"), "8.1");
    EXPECT_EQ(d.metadata.at("com.github.apple.coremltools.source"), "torch==2.5.1");

    // Every value here is exact in fp16, so the fp16 output can be compared with ==. The inputs
    // run 0 to 4.5 in steps of 0.5 and -3 to 6. Their products 0.5·i·(i−3) are the integers 0, -1,
    // -1, 0, 2, 5, 9, 14, 20, 27.
    std::vector<float> xs, ys, expected;
    for (int i = 0; i < 10; ++i) {
        xs.push_back(0.5f * static_cast<float>(i));
        ys.push_back(static_cast<float>(i) - 3.0f);
        expected.push_back(xs.back() * ys.back());
    }
    // The last argument picks the output feature to return. Here the fixture names its output
    // var_3, not y.
    const auto out = predict(*model, {{"x", floatArray({1, 10}, xs)}, {"y", floatArray({1, 10}, ys)}}, "var_3");
    EXPECT_EQ(out->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(out->shape(), (std::vector<int64_t>{1, 10}));
    EXPECT_EQ(out->toFloatVector(), expected);
}

TEST(MLModelLoadTest, BothSpellingsGiveTheSameProgram) {
    // verbose spells every type and name in full, including a hex float 0x1p-1 for 0.5. brief uses
    // short scalar types, an op with no name attribute and a comment line. Both must parse to the
    // same computation.
    const std::string verbose = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-version", "3402.4.1"}})]
{
    func main<ios16>(tensor<fp32, [2]> x) {
            tensor<fp32, [2]> w = const()[name = tensor<string, []>("w"), val = tensor<fp32, [2]>([0x1p-1, -2.5])];
            tensor<int32, []> ax = const()[name = tensor<string, []>("ax"), val = tensor<int32, []>(0)];
            tensor<bool, []> kd = const()[name = tensor<string, []>("kd"), val = tensor<bool, []>(false)];
            tensor<fp32, [2]> m = mul(x = x, y = w)[name = tensor<string, []>("m")];
            tensor<fp32, []> y = reduce_sum(axes = tensor<int32, [1]>([0]), keep_dims = kd, x = m)[name = tensor<string, []>("y")];
        } -> (y);
}
)";
    const std::string brief = shortProgram("tensor<fp32, [2]> x", R"(
        tensor<fp32, [2]> w = const()[name = string("w"), val = tensor<fp32, [2]>([0.5, -2.5])];
        bool kd = const()[name = string("kd"), val = bool(false)];
        // hand-written programs may carry comments
        tensor<fp32, [2]> m = mul(x = x, y = w);
        fp32 y = reduce_sum(axes = tensor<int32, [1]>([0]), keep_dims = kd, x = m)[name = string("y")];)");
    // Each spelling must give sum(x·w) = 4·0.5 + 2·(−2.5) = 2 − 5 = −3.
    for (const auto& text : {verbose, brief}) {
        TestBundle bundle;
        const auto model = MLModel::load(bundle.write(text));
        EXPECT_EQ(predict(*model, {{"x", floatArray({2}, {4, 2})}})->toFloatVector(), (std::vector<float>{-3.0f}));
    }
}

TEST(MLModelLoadTest, WeightsFromBlobsFp32AndFp16) {
    TestBundle bundle;
    // Each call returns the BLOBFILE literal for its own stored values, so w and b point at
    // different places in the weight file.
    const std::string w32 = bundle.fp32Blob({1, 2, 3, 4, 5, 6});
    const std::string w16 = bundle.fp16Blob({0.5f, -1.0f});
    const auto model = MLModel::load(bundle.write(shortProgram("tensor<fp32, [1, 3]> x", R"(
        tensor<fp32, [2, 3]> w = const()[name = string("w"), val = tensor<fp32, [2, 3]>()" + w32 + R"()];
        tensor<fp16, [2]> b = const()[name = string("b"), val = tensor<fp16, [2]>()" + w16 + R"()];
        tensor<fp32, [1, 2]> y = linear(x = x, weight = w, bias = b)[name = string("y")];)")));
    // [1, 1, 1]·[[1,2,3],[4,5,6]]ᵀ + [0.5, -1]
    EXPECT_EQ(predict(*model, {{"x", floatArray({1, 3}, {1, 1, 1})}})->toFloatVector(), (std::vector<float>{6.5f, 14.0f}));

    // An fp16 constant of several blocks as the load reads them, not the file's first blob:
    // every value must land in its place.
    TestBundle large;
    // 3·4096 + 5 = 12293 values, so the constant does not end on a whole multiple of 4096.
    std::vector<float> values(3 * 4096 + 5);
    // The values cycle through the integers −1019 to 1019. Each is exact in fp16, so the read-back
    // can be compared exactly.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i % 2039) - 1019);
    // Writing s first moves c to a later offset in the weight file.
    const std::string one = large.fp16Blob({1.0f});
    const std::string many = large.fp16Blob(values);
    const std::string shape = "[1, " + std::to_string(values.size()) + "]";
    // With x all zeros, y = x·s + c reduces to c. The output therefore equals values only if every
    // fp16 element was read into its own place.
    const auto added = MLModel::load(large.write(shortProgram("tensor<fp32, " + shape + "> x", R"(
        tensor<fp16, [1]> s = const()[name = string("s"), val = tensor<fp16, [1]>()" + one + R"()];
        tensor<fp16, )" + shape + R"(> c = const()[name = string("c"), val = tensor<fp16, )" + shape + R"(>()" + many + R"()];
        tensor<fp32, )" + shape + R"(> t = mul(x = x, y = s)[name = string("t")];
        tensor<fp32, )" + shape + R"(> y = add(x = t, y = c)[name = string("y")];)")));
    // The input is a zero vector of the same 12293 elements, matching the declared [1, 12293]
    // shape.
    EXPECT_EQ(predict(*added, {{"x", floatArray({1, static_cast<int64_t>(values.size())}, std::vector<float>(values.size(), 0.0f))}})->toFloatVector(), values);
}

TEST(MLModelLoadTest, MultiFunctionProgramRunsTheChosenFunction) {
    TestBundle bundle;
    // main and negate both take x. The load runs main unless the configuration names another
    // function.
    const auto path = bundle.write(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<fp32, [2]> y = relu(x = x);
    } -> (y);
    func negate<ios18>(tensor<fp32, [2]> x) {
        tensor<fp32, [2]> z = mul(x = x, y = fp32(-1.0));
    } -> (z);
}
)");
    const auto input = floatArray({2}, {-1, 2});
    // relu of [−1, 2] gives [0, 2].
    EXPECT_EQ(predict(*MLModel::load(path), {{"x", input}})->toFloatVector(), (std::vector<float>{0, 2}));
    MLModelConfiguration configuration;
    configuration.functionName = "negate";
    const auto negate = MLModel::load(path, configuration);
    // The description follows the chosen function, so its single output is z, not y.
    EXPECT_EQ(negate->modelDescription().outputDescriptionsByName.count("z"), 1u);
    EXPECT_EQ(negate->configuration().functionName, "negate");
    EXPECT_EQ(predict(*negate, {{"x", input}}, "z")->toFloatVector(), (std::vector<float>{1, -2}));
    configuration.functionName = "absent";
    // Naming a function the program lacks fails the load, and the message names the missing
    // function.
    EXPECT_NE(loadError(path, configuration).find("no function 'absent'"), std::string::npos);
}

TEST(MLModelLoadTest, MissingPartsOfABundleAreNamed) {
    TestBundle bundle;
    const auto path = bundle.write(shortProgram("tensor<fp32, [1]> x", "        tensor<fp32, [1]> y = relu(x = x);"));
    // A bundle path that does not exist gets its own message.
    EXPECT_NE(loadError(bundle.folder() / "absent.mlmodelc").find("model bundle not found"), std::string::npos);
    std::filesystem::remove(path / "coremldata.bin");
    EXPECT_NE(loadError(path).find("coremldata.bin"), std::string::npos);
    // write is called again to restore coremldata.bin at the same path, so the next check sees
    // only model.mil missing.
    bundle.write(shortProgram("tensor<fp32, [1]> x", "        tensor<fp32, [1]> y = relu(x = x);"));
    std::filesystem::remove(path / "model.mil");
    EXPECT_NE(loadError(path).find("model.mil"), std::string::npos);
}

TEST(MLModelLoadTest, CorruptedBundlesFailWithAClearMessage) {
    // head and tail wrap a weight literal into a const w that is added to x. Each weight case only
    // swaps the text between them.
    const std::string head = "        tensor<fp32, [2]> w = const()[name = string(\"w\"), val = tensor<fp32, [2]>(";
    const std::string tail = ")];\n        tensor<fp32, [2]> y = add(x = x, y = w)[name = string(\"add_w\")];";
    const std::string params = "tensor<fp32, [2]> x";
    // Each case pairs a program with text its load error must contain. The syntax case expects
    // model.mil:5:, the line where shortProgram puts the first body line. The sentinel and payload
    // cases zero or overwrite single bytes at 64 and 72 of the weight file after writing a valid
    // blob.
    const struct {
        const char* name;
        std::function<std::string(TestBundle&)> program;  // may also damage the weight bytes
        const char* expected;
    } cases[] = {
        {"unknown op", [&](TestBundle&) { return shortProgram(params, "        tensor<fp32, [2]> y = frobnicate(x = x)[name = string(\"f\")];"); }, "unknown op 'frobnicate'"},
        {"undefined value", [&](TestBundle&) { return shortProgram(params, "        tensor<fp32, [2]> y = relu(x = q);"); }, "undefined value 'q'"},
        {"syntax", [&](TestBundle&) { return shortProgram(params, "        tensor<fp32, [2]> y = relu(x = x;"); }, "model.mil:5:"},
        {"no header", [&](TestBundle&) { return std::string("func main() {}"); }, "expected 'program'"},
        {"missing weight file", [&](TestBundle&) { return shortProgram(params, head + "BLOBFILE(path = string(\"@model_path/weights/other.bin\"), offset = uint64(64))" + tail); }, "missing weight file"},
        {"path leaves bundle", [&](TestBundle&) { return shortProgram(params, head + "BLOBFILE(path = string(\"@model_path/../../etc/passwd\"), offset = uint64(64))" + tail); }, "leaves the bundle"},
        {"offset out of range", [&](TestBundle& b) { b.fp32Blob({1, 2}); return shortProgram(params, head + "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(4096))" + tail); }, "offset out of range"},
        {"bad sentinel", [&](TestBundle& b) { const auto lit = b.fp32Blob({1, 2}); b.weightBytes()[64] = 0; return shortProgram(params, head + lit + tail); }, "bad blob sentinel"},
        {"wrong data type", [&](TestBundle& b) { const auto lit = b.fp16Blob({1, 2}); return shortProgram(params, head + lit + tail); }, "does not match declared type fp32"},
        {"too few elements", [&](TestBundle& b) { const auto lit = b.fp32Blob({1}); return shortProgram(params, head + lit + tail); }, "holds 1 elements"},
        {"payload past the end", [&](TestBundle& b) { const auto lit = b.fp32Blob({1, 2}); b.weightBytes()[64 + 8] = 0xFF; return shortProgram(params, head + lit + tail); }, "payload out of range"},
        {"bad literal count", [&](TestBundle&) { return shortProgram(params, head + "[1, 2, 3]" + tail); }, "literal has 3 values"},
        {"cond with one block", [&](TestBundle&) { return shortProgram(params, "        tensor<fp32, [2]> y = cond(pred = x) {\n            block0() { tensor<fp32, [2]> a = relu(x = x); } -> (a);\n        };"); }, "cond needs a true and a false block"},
        {"value defined twice", [&](TestBundle&) { return shortProgram(params, "        tensor<fp32, [2]> x = relu(x = x);\n        tensor<fp32, [2]> y = relu(x = x);"); }, "defined twice"},
    };
    // A fresh bundle per case, so a weight file damaged in one case never reaches the next.
    for (const auto& c : cases) {
        TestBundle bundle;
        // program runs before write because some cases damage the weight bytes while building the
        // text.
        const std::string text = c.program(bundle);
        const std::string message = loadError(bundle.write(text));
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        // Every message must also name the bundle, whose folder ends in .mlmodelc.
        EXPECT_NE(message.find(".mlmodelc"), std::string::npos) << c.name << " names no file: " << message;
    }
}

// A weight file reached through a link that leads out of the bundle would be read from anywhere
// on the machine: refused as a model error. Links that stay inside, and a bundle that is itself
// reached through a link, load as usual.
TEST(MLModelLoadTest, WeightLinksOutOfTheBundleAreRefused) {
    namespace fs = std::filesystem;
    // Moves the real file or folder to a new place and leaves a symlink at the old path that
    // points at target. The is_directory check runs after the rename, so it tests the moved item.
    const auto moveAndLink = [](const fs::path& from, const fs::path& to, const fs::path& target) {
        fs::create_directories(to.parent_path());
        fs::rename(from, to);
        fs::is_directory(to) ? fs::create_directory_symlink(target, from) : fs::create_symlink(target, from);
    };
    const struct {
        const char* name;
        std::function<fs::path(const fs::path& bundle)> link;  // returns the path to load
        bool loads;
    } cases[] = {
        {"weight file links out", [&](const fs::path& b) {
             // The link target is an absolute path in the bundle's parent folder, outside the
             // bundle.
             moveAndLink(b / "weights/weight.bin", b.parent_path() / "outside.bin", b.parent_path() / "outside.bin");
             return b;
         }, false},
        {"weights folder links out", [&](const fs::path& b) {
             // The whole weights folder becomes a link, so the file inside it is reached through a
             // directory link that leads out.
             moveAndLink(b / "weights", b.parent_path() / "outside", b.parent_path() / "outside");
             return b;
         }, false},
        {"relative link climbs out", [&](const fs::path& b) {
             // The link sits in b/weights, so ../ is b and ../../ is b's parent. The target
             // resolves to the moved outside.bin.
             moveAndLink(b / "weights/weight.bin", b.parent_path() / "outside.bin", "../../outside.bin");
             return b;
         }, false},
        {"link stays inside", [&](const fs::path& b) {
             // Resolved from b/weights, ../common/weight.bin is b/common/weight.bin, which is
             // still inside the bundle.
             moveAndLink(b / "weights/weight.bin", b / "common/weight.bin", "../common/weight.bin");
             return b;
         }, true},
        {"bundle reached through a link", [&](const fs::path& b) {
             // The link sits beside the bundle and the whole bundle is loaded through it. A link
             // above the bundle root must not count as leaving it.
             fs::create_directory_symlink(b, b.parent_path() / "linked.mlmodelc");
             return b.parent_path() / "linked.mlmodelc";
         }, true},
    };
    for (const auto& c : cases) {
        TestBundle bundle;
        // Every case gets its own bundle and weight file, so each link rewires a fresh copy.
        const std::string weights = bundle.fp32Blob({1, 2});
        const fs::path written = bundle.write(shortProgram("tensor<fp32, [2]> x", R"(
        tensor<fp32, [2]> w = const()[name = string("w"), val = tensor<fp32, [2]>()" + weights + R"()];
        tensor<fp32, [2]> y = add(x = x, y = w)[name = string("add_w")];)"));
        const fs::path path = c.link(written);
        if (c.loads) {
            const auto model = MLModel::load(path);
            // x + [1, 2] = [11, 22], which shows the weights were read through the link.
            EXPECT_EQ(predict(*model, {{"x", floatArray({2}, {10, 20})}})->toFloatVector(), (std::vector<float>{11, 22})) << c.name;
            continue;
        }
        try {
            MLModel::load(path);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const MLModelError& e) {
            // The refusal is reported as invalidModel, the same case as other malformed bundles.
            EXPECT_EQ(e.errorCase(), MLModelError::Case::invalidModel) << c.name;
            EXPECT_NE(std::string(e.what()).find("leaves the bundle"), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// A weight file that is a named pipe (a broken or tampered cache) fails the load at once:
// opening a pipe to read waits for a writer that never comes.
TEST(MLModelLoadTest, AWeightFileThatIsAPipeFailsAtOnce) {
    TestBundle bundle;
    const std::string weights = bundle.fp32Blob({1, 2});
    const std::filesystem::path path = bundle.write(shortProgram("tensor<fp32, [2]> x", R"(
        tensor<fp32, [2]> w = const()[name = string("w"), val = tensor<fp32, [2]>()" + weights + R"()];
        tensor<fp32, [2]> y = add(x = x, y = w)[name = string("add_w")];)"));
    const std::filesystem::path pipe = path / "weights/weight.bin";
    std::filesystem::remove(pipe);
    // mkfifo puts a named pipe at the weight file's path in place of the removed file.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The load runs on its own thread, so a hang shows up as a timeout below instead of stalling
    // the test.
    auto loading = std::async(std::launch::async, [&] { return loadError(path); });
    if (loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        // A writer releases the waiting load, so the test ends.
        ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
        // The thread holds references to locals through its lambda, so it must finish before FAIL
        // returns from the test.
        loading.wait();
        FAIL() << "the load waited on the pipe";
    }
    // A prompt failure must still report the file as unreadable.
    EXPECT_NE(loading.get().find("unreadable weight file"), std::string::npos);
}

TEST(MLModelLoadTest, ErrorsAtRunTimeNameTheOp) {
    TestBundle bundle;
    const auto model = MLModel::load(bundle.write(shortProgram("tensor<fp32, [2, 3]> x, tensor<fp32, [4, 5]> z",
                                                               "        tensor<fp32, [2, 5]> y = matmul(x = x, y = z)[name = string(\"proj\")];")));
    try {
        // x is [2, 3] and z is [4, 5]. matmul needs the 3 to match the 4, so this fails only at
        // run time, after the load above succeeded.
        predict(*model, {{"x", floatArray({2, 3}, std::vector<float>(6))}, {"z", floatArray({4, 5}, std::vector<float>(20))}});
        FAIL() << "mismatched matmul ran";
    } catch (const MLModelError& e) {
        EXPECT_NE(std::string(e.what()).find("op 'matmul' (\"proj\", line 5)"), std::string::npos) << e.what();
    }
}

TEST(MilParserTest, TruncatedAndGarbledProgramsNeverCrash) {
    // The fixture's own model.mil is the first text to cut and garble.
    std::ifstream in(kFixture / "model.mil");
    const std::string genuine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rich adds a state parameter, a split with two results and a tuple argument to concat.
    const std::string rich = shortProgram("tensor<fp32, [2, 4]> x, state<tensor<fp16, [2]>> s", R"(
        tensor<int32, [2]> p = const()[name = string("p"), val = tensor<int32, [2]>([1, 0])];
        tensor<fp32, [4, 2]> t = transpose(perm = p, x = x)[name = string("t")];
        tensor<fp32, [2, 2]> a, tensor<fp32, [2, 2]> b = split(x = t, num_splits = int32(2), axis = int32(0));
        tensor<fp32, [4, 2]> y = concat(values = (a, b), axis = int32(0), interleave = bool(false));)");
    // A fixed seed gives the same garbled texts on every run.
    std::mt19937 random(1234);
    int parsed = 0;
    for (const std::string& text : {genuine, rich}) {
        const std::size_t end = text.find_last_not_of(" \n") + 1;  // every shorter cut loses program text
        // Every third prefix length, from empty up to the last non-blank character. Each prefix
        // must throw, and parsed counts any that did not.
        for (std::size_t cut = 0; cut < end; cut += 3) {
            try {
                MilParser::parse(text.substr(0, cut), "model.mil");
                ++parsed;
            } catch (const MLModelError&) {
            }
        }
        for (int round = 0; round < 300; ++round) {
            std::string garbled = text;
            // Four positions each get a character picked by index 0 to 16 of the 17-byte literal,
            // whose last byte is its NUL. A garbled text may parse or throw MLModelError; only a
            // crash or another exception type fails the test.
            for (int k = 0; k < 4; ++k) garbled[random() % garbled.size()] = "(){}[]<>,;=\"x0 -"[random() % 17];
            try {
                MilParser::parse(garbled, "model.mil");
            } catch (const MLModelError&) {
            }
        }
    }
    EXPECT_EQ(parsed, 0) << "a truncated program parsed";
    // rich parses whole with its four operations, so its prefixes fail only because they are cut
    // short.
    EXPECT_EQ(MilParser::parse(rich, "model.mil").functions.front().operations.size(), 4u);
}

// Types and literals nested far too deep are a load error naming the limit, not a stack
// overflow; nesting up to the limit still reads.
TEST(MilParserTest, DeepNestingIsRefusedCleanly) {
    const auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    // Wraps type and value into a const c ahead of an identity op, so only the nesting under test
    // can fail.
    const auto constant = [](const std::string& type, const std::string& value) {
        return shortProgram("tensor<fp32, [1]> x", type + " c = const()[name = string(\"c\"), val = " + value + "];\n"
                                                   "        tensor<fp32, [1]> y = identity(x = x);");
    };
    // 100000 levels, far past the limit of 64 named in the messages.
    const int hostile = 100000;
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"brackets in a value", constant("tensor<int32, [1]>", "tensor<int32, [1]>(" + repeated("[", hostile) + ")"),
         "nested literals go deeper than 64 levels"},
        {"values inside values", constant("int32", repeated("int32(", hostile)), "nested literals go deeper than 64 levels"},
        {"list types", constant(repeated("list<", hostile) + "int32", "int32(1)"), "nested types go deeper than 64 levels"},
        {"tuple types in a parameter", shortProgram(repeated("tuple<", hostile) + "fp32" + repeated(">", hostile) + " x",
                                                    "tensor<fp32, [1]> y = identity(x = x);"),
         "nested types go deeper than 64 levels"},
        {"brackets one past the limit", constant("tensor<int32, [1]>", "tensor<int32, [1]>(" + repeated("[", 64) + "1" + repeated("]", 64) + ")"),
         "nested literals go deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        try {
            MilParser::parse(c.text, "model.mil");
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const MLModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // 63 list wrappers around fp32 read fine, and the outermost kind comes back as list.
    const MilType deepType = MilParser::parseType(repeated("list<", 63) + "fp32" + repeated(">", 63), "model.mil");
    EXPECT_EQ(deepType.kind, "list");
    // 63 brackets inside the tensor value read, while the 64-bracket case above is refused. The
    // limit lies between the two.
    const std::string deepValue = "tensor<int32, [1]>(" + repeated("[", 63) + "1" + repeated("]", 63) + ")";
    EXPECT_NO_THROW(MilParser::parse(constant("tensor<int32, [1]>", deepValue), "model.mil"));
}

// Constants whose element count overflows 64 bits (to 0, matching empty data) or passes the
// element limit, sliced at load: refused as malformed programs, never a crash or an allocation
// of what the count claims.
TEST(MLModelLoadTest, ConstantsPastTheElementLimitAreRefused) {
    // 2^32, so two such dimensions multiply to 2^64. That is one past the top of an unsigned
    // 64-bit count, and a wrapping product would read 0.
    constexpr int64_t huge = int64_t{1} << 32;
    // The second case puts a zero dimension first, so the product is 0 before the huge dimensions
    // are reached. It must be refused all the same.
    const struct {
        const char* name;
        std::vector<int64_t> shape;
    } cases[] = {
        {"an empty literal of 2^64 elements", {huge, huge}},
        {"a zero beside dimensions of 2^64 elements", {0, huge, huge}},
        {"one dimension past the limit", {kMaxElements + 1}},
    };
    // Every case expects the same refusal, which names kMaxElements.
    const std::string refusal = "holds more than " + std::to_string(kMaxElements) + " elements";
    for (const auto& c : cases) {
        testsupport::ScratchFolder folder;
        // The helper writes a bundle whose constant declares c.shape.
        testsupport::writeHostileConstantBundle(folder / "hostile.mlmodelc", c.shape);
        const std::string message = loadError(folder / "hostile.mlmodelc");
        EXPECT_NE(message.find(refusal), std::string::npos) << c.name << ": " << message;
    }
    // A zero-size weight blob under the same type (the bundle writer stores no empty weight).
    TestBundle bundle;
    // addBlob stores an empty payload and returns its offset for the BLOBFILE literal below.
    const uint64_t offset = bundle.addBlob(2, nullptr, 0);
    const std::string type = "tensor<fp32, [" + std::to_string(huge) + ", " + std::to_string(huge) + "]>";
    // A [1, 1] slice_by_index uses the huge constant, so the program is complete and the refusal
    // comes from the constant's count.
    const std::string message = loadError(bundle.write(shortProgram("tensor<fp32, [1]> x",
        "        " + type + " huge = const()[name = string(\"huge\"), val = " + type +
        "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))];\n"
        "        tensor<fp32, [1, 1]> y = slice_by_index(x = huge, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 1]));")));
    EXPECT_NE(message.find(refusal), std::string::npos) << "a zero-size blob: " << message;
}

// Shapes a kernel computes from hostile values overflow nowhere on the way to its output.
TEST(MLModelLoadTest, ComputedShapesPastTheElementLimitAreRefused) {
    const std::string max = "2147483647";
    // reshape: three int32 maxima multiply to about 9.9e27, past 64 bits, before the −1 dimension
    // could be inferred. range: x = 1 gives e = 3e38, so −3e38 to 3e38 in steps of 1e-30 is about
    // 6e68 elements.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"reshape", "        tensor<int32, [4]> s = const()[name = string(\"s\"), val = tensor<int32, [4]>([" + max + ", " + max + ", " + max +
                        ", -1])];\n        tensor<fp32, [1]> r = reshape(x = x, shape = s);\n        tensor<fp32, [1]> y = relu(x = r);"},
        {"range", "        tensor<fp32, [1]> b = mul(x = x, y = fp32(3e38));\n        fp32 e = reduce_sum(x = b, axes = tensor<int32, [1]>([0]));\n"
                  "        tensor<fp32, [1]> y = range_1d(start = fp32(-3e38), end = e, step = fp32(1e-30));"},
    };
    for (const auto& c : cases) {
        TestBundle bundle;
        // The shapes depend on values known only at run time, so both programs load and must fail
        // in prediction.
        const auto model = MLModel::load(bundle.write(shortProgram("tensor<fp32, [1]> x", c.body)));
        try {
            predict(*model, {{"x", floatArray({1}, {1})}});
            ADD_FAILURE() << c.name << " ran";
        } catch (const MLModelError& e) {
            EXPECT_NE(std::string(e.what()).find("holds too many elements"), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// What a program may declare is capped before anything is built for it: a text past the size
// limit is not even read, and operations or inline values past theirs stop the parse.
TEST(MilParserTest, ProgramsPastTheDeclarationLimitsAreRefused) {
    // Every body is followed by one relu defining y, so the operations case declares maxOperations
    // + 1 operations.
    const auto program = [](const std::string& body) { return shortProgram("tensor<fp32, [1]> x", body + "        tensor<fp32, [1]> y = relu(x = x);"); };
    std::string operations;
    for (std::size_t i = 0; i < MilParser::maxOperations; ++i) operations += "        tensor<fp32, [1]> v" + std::to_string(i) + " = relu(x = x);\n";
    // The literal lists maxLiteralValues + 1 zeros: the first 0 plus maxLiteralValues more ",0"
    // pieces.
    const std::string valueCount = std::to_string(MilParser::maxLiteralValues + 1);
    std::string values = "        tensor<fp32, [" + valueCount + "]> c = const()[name = string(\"c\"), val = tensor<fp32, [" + valueCount + "]>([0";
    for (std::size_t i = 0; i < MilParser::maxLiteralValues; ++i) values += ",0";
    values += "])];\n";
    // The size case prefixes a comment of maxTextBytes x characters, so the whole text is larger
    // than the limit.
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"a text past the size limit", program("// " + std::string(MilParser::maxTextBytes, 'x') + "\n"), "bytes is larger than the 67108864"},
        {"one operation too many", program(operations), "declares more than 250000 operations"},
        {"inline values past the limit", program(values), "writes more than 1000000 literal values"},
    };
    for (const auto& c : cases) {
        TestBundle bundle;
        const std::string message = loadError(bundle.write(c.text));
        // A failure prints only the first 300 characters of the message, keeping the output short.
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message.substr(0, 300);
    }
}

TEST(MLModelLoadTest, GarbledBundlesFailCleanlyOrRun) {
    std::mt19937 random(99);
    int loaded = 0;
    // Even rounds garble three characters of program text. Odd rounds overwrite three bytes of the
    // weight file.
    for (int round = 0; round < 150; ++round) {
        TestBundle bundle;
        const std::string w = bundle.fp32Blob({1, 2, 3, 4, 5, 6, 7, 8});
        std::string text = shortProgram("tensor<fp32, [2, 4]> x", R"(
        tensor<fp32, [4, 2]> w = const()[name = string("w"), val = tensor<fp32, [4, 2]>()" + w + R"()];
        tensor<fp32, [2, 2]> m = matmul(x = x, y = w);
        tensor<int32, [2]> p = const()[name = string("p"), val = tensor<int32, [2]>([1, 0])];
        tensor<fp32, [2, 2]> t = transpose(x = m, perm = p);
        tensor<fp32, [2, 4]> c = concat(values = (t, m), axis = int32(1));
        tensor<fp32, [2, 4]> y = slice_by_index(x = c, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([2, 4]));)");
        if (round % 2 == 0) {
            for (int k = 0; k < 3; ++k) text[random() % text.size()] = "0123456789-,()[]x"[random() % 17];
        } else {
            auto& bytes = bundle.weightBytes();
            for (int k = 0; k < 3; ++k) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        }
        try {
            const auto model = MLModel::load(bundle.write(text));
            ++loaded;
            const auto& inputs = model->modelDescription().inputDescriptionsByName;
            std::map<std::string, MLMultiArrayPtr> arrays;
            // Inputs follow the shapes the loaded description reports, since garbled text may have
            // changed them.
            for (const auto& [name, d] : inputs) arrays[name] = MLMultiArray::make(d.multiArrayShape, MLMultiArrayDataType::float32);
            std::map<std::string, MLFeatureValue> values;
            for (const auto& [name, array] : arrays) values[name] = MLFeatureValue::multiArray(array);
            // A prediction may throw MLModelError. A crash or any other exception fails the test.
            model->prediction(MLDictionaryFeatureProvider(values));
        } catch (const MLModelError&) {
        }
    }
    // At least one of the 150 garbled bundles must still load, so the loop does reach prediction.
    EXPECT_GT(loaded, 0);
}
