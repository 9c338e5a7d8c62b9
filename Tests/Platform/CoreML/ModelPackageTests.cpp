/*
 * Builds small ML programs with MLBundleWriter, writes each both as a compiled bundle and as a
 * package, and checks that MLModel handles the package form. compileModel turns a package into a
 * bundle under TMPDIR. Every test points TMPDIR at a fresh scratch subfolder through
 * ScopedEnvironment, so it can later check that nothing was left there. A package's outputs must
 * match those of the directly written bundle. Damaged, truncated, deeply nested or malformed
 * specifications must end in MLModelError with a telling message, not a crash or leftover files.
 */
#include "TestBundle.hpp"

#include "MLBundleWriter/MLBundleWriter.hpp"
#include "MLBundleWriter/ProtoWriter.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace coreml;
using namespace coreml::testing;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, because the specification is binary.
std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates before writing, so a shorter string really shortens the file; the truncation test
// depends on this.
void writeBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }

// y = x · wᵀ + b (fp32 weights, fp16 bias), z = relu(y · s) with an inline scale, and an fp16
// branch t = h + c: weights, several ops and both float widths.
mlbundle::MLBundleWriter toyWriter(mlbundle::ProgramSyntax syntax, const std::string& opset) {
    mlbundle::ProgramBuilder program(syntax, opset);
    program.input("x", {"fp32", {1, 4}})
        .input("h", {"fp16", {1, 3}})
        .weight("w", {"fp32", {3, 4}}, "w")
        .weight("b", {"fp16", {3}}, "b")
        .op({"fp32", {1, 3}}, "y", "linear", {{"bias", "b"}, {"weight", "w"}, {"x", "x"}})
        .constant("s", {"fp32", {3}}, "[0.5, -1, 2.25]")
        .op({"fp32", {1, 3}}, "scaled", "mul", {{"x", "y"}, {"y", "s"}})
        .op({"fp32", {1, 3}}, "z", "relu", {{"x", "scaled"}})
        .constant("c", {"fp16", {1, 3}}, "[0.25, -0.5, 1]")
        .op({"fp16", {1, 3}}, "t", "add", {{"x", "h"}, {"y", "c"}})
        .output("z")
        .output("y")
        .output("t");
    mlbundle::MLBundleWriter writer;
    // The metadata entry gives the package and the bundle something to compare in their model
    // descriptions.
    writer.setProgram(program).setUserDefined("vocalith.kind", "toy");
    // These are row-major 3 × 4 weights. Against x = [1, 2, -3, 4], row 0 gives 1 + 3 + 2 = 6, row
    // 1 gives 0.25 · 4 = 1, and row 2 gives -2 + 2 + 12 = 12.
    writer.weights().addFloat32("w", std::vector<float>{1, 0, -1, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f, -2, 1, 0, 3});
    // Adding this bias gives y = [6.125, 0, 12.5]. Times s = [0.5, -1, 2.25] and through relu,
    // that becomes z = [3.0625, 0, 28.125].
    writer.weights().addFloat16("b", std::vector<float>{0.125f, -1, 0.5f});
    return writer;
}

std::map<std::string, std::vector<float>> runToy(const MLModel& model) {
    // h = [0, 1.5, 3] in half precision; adding c = [0.25, -0.5, 1] gives t = [0.25, 1, 4], all
    // exact in float16.
    auto h = MLMultiArray::make({1, 3}, MLMultiArrayDataType::float16);
    for (int i = 0; i < 3; ++i) h->setFloatValue(i, 1.5f * static_cast<float>(i));
    const auto result = model.prediction(MLDictionaryFeatureProvider({
        {"x", MLFeatureValue::multiArray(floatArray({1, 4}, {1, 2, -3, 4}))},
        {"h", MLFeatureValue::multiArray(h)},
    }));
    std::map<std::string, std::vector<float>> outputs;
    // Collects every output by name as floats, so two runs can be compared as whole maps.
    for (const auto& name : result->featureNames()) outputs[name] = result->featureValue(name)->multiArrayValue()->toFloatVector();
    return outputs;
}

// On success the compiled bundle is removed at once, so the temporary folder stays empty. The "no
// error" text makes a missing failure show up in the callers' find checks.
std::string compileError(const fs::path& package) {
    try {
        fs::remove_all(MLModel::compileModel(package));
    } catch (const MLModelError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

// A package of the writer's loads through compileModel and computes what its compiled form
// computes, in both program spellings.
TEST(ModelPackageTest, PackageRunsLikeItsCompiledForm) {
    // Both program spellings are covered, each with its own opset name and its own fresh scratch
    // folder.
    for (const auto& [syntax, opset] : {std::pair{mlbundle::ProgramSyntax::verbose, "ios16"}, {mlbundle::ProgramSyntax::compact, "ios18"}}) {
        testsupport::ScratchFolder folder("package-test");
        vocalith::testing::ScopedEnvironment environment;
        // TMPDIR points into the scratch folder, so the compiled bundle's location can be checked
        // against it.
        environment.set("TMPDIR", (folder / "tmp").string());
        fs::create_directory(folder / "tmp");
        const auto writer = toyWriter(syntax, opset);
        writer.write(folder / "Toy.mlmodelc");
        writer.writePackage(folder / "Toy.mlpackage");

        const auto compiled = MLModel::load(folder / "Toy.mlmodelc");
        const auto bundle = MLModel::compileModel(folder / "Toy.mlpackage");
        // compileModel places the bundle directly in the temporary folder with a .mlmodelc
        // extension, and the test removes it itself at the end of each pass.
        EXPECT_EQ(bundle.parent_path(), folder / "tmp");
        EXPECT_EQ(bundle.extension(), ".mlmodelc");
        const auto packaged = MLModel::load(bundle);

        const auto expected = runToy(*compiled);
        EXPECT_EQ(expected.at("y"), (std::vector<float>{6.125f, 0, 12.5f})) << opset;
        EXPECT_EQ(expected.at("z"), (std::vector<float>{3.0625f, 0, 28.125f})) << opset;
        EXPECT_EQ(expected.at("t"), (std::vector<float>{0.25f, 1, 4})) << opset;
        // The package must reproduce the bundle's outputs exactly, not merely approximately.
        EXPECT_EQ(runToy(*packaged), expected) << opset;

        const auto& description = packaged->modelDescription();
        EXPECT_EQ(description.metadata, compiled->modelDescription().metadata);
        // The description keeps each feature's element type and shape through compilation.
        EXPECT_EQ(description.inputDescriptionsByName.at("h").dataType, MLMultiArrayDataType::float16);
        EXPECT_EQ(description.outputDescriptionsByName.at("t").dataType, MLMultiArrayDataType::float16);
        EXPECT_EQ(description.inputDescriptionsByName.at("x").multiArrayShape, (std::vector<int64_t>{1, 4}));
        fs::remove_all(bundle);
    }
}

// A package carries control flow: a while_loop whose body holds a cond and reads a weight (so
// the weight is found inside nested blocks) runs as its compiled form does.
TEST(ModelPackageTest, ControlFlowRunsLikeItsCompiledForm) {
    testsupport::ScratchFolder folder("package-test");
    vocalith::testing::ScopedEnvironment environment;
    environment.set("TMPDIR", (folder / "tmp").string());
    fs::create_directory(folder / "tmp");
    const mlbundle::ValueType h{"fp32", {1, 2}};
    const mlbundle::ValueType count{"int32", {}};
    const mlbundle::ValueType truth{"bool", {}};
    mlbundle::ProgramBuilder program(mlbundle::ProgramSyntax::compact, "ios18");
    program.input("x", h)
        .constant("zero", count, "0")
        .constant("one", count, "1")
        .constant("two", count, "2")
        .constant("steps", count, "3")
        .beginOp({{count, "k"}, {h, "y"}}, "while_loop", {{"loop_vars", "(zero, x)"}})
        .block("more", {{count, "i0"}, {h, "h0"}})
        .op(truth, "go", "less", {{"x", "i0"}, {"y", "steps"}})
        .endBlock({"go"})
        .block("step", {{count, "i1"}, {h, "h1"}})
        .weight("w", h, "w")
        .op(count, "parity", "mod", {{"x", "i1"}, {"y", "two"}})
        .op(truth, "even", "equal", {{"x", "parity"}, {"y", "zero"}})
        .beginOp({{h, "h2"}}, "cond", {{"pred", "even"}})
        .block("then")
        .op(h, "scaled", "mul", {{"x", "h1"}, {"y", "w"}})
        .endBlock({"scaled"})
        .block("else")
        .endBlock({"h1"})
        .endOp()
        .op(h, "h3", "add", {{"x", "h2"}, {"y", "w"}})
        .op(count, "i2", "add", {{"x", "i1"}, {"y", "one"}})
        .endBlock({"i2", "h3"})
        .endOp()
        .output("y");
    mlbundle::MLBundleWriter writer;
    writer.setProgram(program);
    writer.weights().addFloat32("w", std::vector<float>{0.5f, -1});
    writer.write(folder / "Loop.mlmodelc");
    writer.writePackage(folder / "Loop.mlpackage");

    const auto run = [](const MLModel& model) {
        const auto result = model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::multiArray(floatArray({1, 2}, {1, 2}))}}));
        return result->featureValue("y")->multiArrayValue()->toFloatVector();
    };
    // Steps 0 and 2 scale by w, step 1 does not; each adds w: [1, -3] → [1.5, -4] → [1.25, 3].
    const auto expected = run(*MLModel::load(folder / "Loop.mlmodelc"));
    EXPECT_EQ(expected, (std::vector<float>{1.25f, 3}));
    // compileAndLoad must give the same result as the bundle and leave no compiled copy behind in
    // the temporary folder.
    EXPECT_EQ(run(*MLModel::compileAndLoad(folder / "Loop.mlpackage")), expected);
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

// compileAndLoad leaves nothing in the temporary folder, whether the load succeeds or fails;
// a compiled bundle passes straight through, and a package is never loaded uncompiled.
TEST(ModelPackageTest, CompileAndLoadRemovesTheCompiledBundle) {
    testsupport::ScratchFolder folder("package-test");
    vocalith::testing::ScopedEnvironment environment;
    environment.set("TMPDIR", (folder / "tmp").string());
    fs::create_directory(folder / "tmp");
    const auto writer = toyWriter(mlbundle::ProgramSyntax::compact, "ios18");
    writer.writePackage(folder / "Toy.mlpackage");
    writer.write(folder / "Toy.mlmodelc");

    // Repeating the compile and load three times checks that each call removes its own bundle
    // instead of accumulating copies.
    for (int i = 0; i < 3; ++i) {
        const auto model = MLModel::compileAndLoad(folder / "Toy.mlpackage");
        EXPECT_EQ(runToy(*model).at("t"), (std::vector<float>{0.25f, 1, 4}));
    }
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));
    EXPECT_NE(MLModel::compileAndLoad(folder / "Toy.mlmodelc"), nullptr);

    mlbundle::MLBundleWriter unknownOp;
    // An op name the compiler does not know makes compileAndLoad fail, and the bundle made along
    // the way must still be removed.
    unknownOp.setProgram(shortProgram("tensor<fp32, [2]> x", "        tensor<fp32, [2]> y = no_such_op(x = x);"));
    unknownOp.writePackage(folder / "Broken.mlpackage");
    EXPECT_THROW(MLModel::compileAndLoad(folder / "Broken.mlpackage"), MLModelError);
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));

    // Loading a package directly must fail, with a message that points the caller to compileModel.
    try {
        MLModel::load(folder / "Toy.mlpackage");
        ADD_FAILURE() << "a package loaded uncompiled";
    } catch (const MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("compile it with compileModel"), std::string::npos);
    }
}

// Damaged packages fail to compile with an error naming the fault, and leave nothing behind.
TEST(ModelPackageTest, DamagedPackagesAreClearErrors) {
    testsupport::ScratchFolder folder("package-test");
    vocalith::testing::ScopedEnvironment environment;
    environment.set("TMPDIR", (folder / "tmp").string());
    fs::create_directory(folder / "tmp");
    const auto writer = toyWriter(mlbundle::ProgramSyntax::compact, "ios18");
    writer.writePackage(folder / "Good.mlpackage");
    // Both files are kept as text so each case can write a modified copy of one of them.
    const std::string manifest = readBytes(folder / "Good.mlpackage/Manifest.json");
    const std::string model = readBytes(folder / "Good.mlpackage/Data/com.apple.CoreML/model.mlmodel");
    // Throws when the text to replace is absent, so a change in the writer's output fails loudly
    // instead of leaving an undamaged file.
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from);
        return text.replace(at, from.size(), to);
    };
    // This is a valid specification placed outside the package, and the escape cases point at it.
    // A loader that followed the path or link would succeed, so only the containment check can
    // produce the expected error.
    writeBytes(folder / "outside.mlmodel", model);
    // Moves a folder out and links it back, so the package's contents are unchanged but are
    // reached only through the link.
    const auto linkedOut = [](const fs::path& inPackage, const fs::path& outside) {
        fs::rename(inPackage, outside);
        fs::create_directory_symlink(outside, inPackage);
    };

    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* expected;
    } cases[] = {
        {"no manifest", [](const fs::path& p) { fs::remove(p / "Manifest.json"); }, "not a model package"},
        {"manifest not JSON", [&](const fs::path& p) { writeBytes(p / "Manifest.json", manifest.substr(0, 40)); }, "is not a JSON object"},
        {"newer format", [&](const fs::path& p) { writeBytes(p / "Manifest.json", replaced(manifest, "\"1.0.0\"", "\"2.0.0\"")); },
         "unsupported file format version 2.0.0"},
        {"root not listed", [&](const fs::path& p) { writeBytes(p / "Manifest.json", replaced(manifest, "\"rootModelIdentifier\": \"6C", "\"rootModelIdentifier\": \"7C")); },
         "is not listed"},
        {"path escapes", [&](const fs::path& p) { writeBytes(p / "Manifest.json", replaced(manifest, "\"com.apple.CoreML/model.mlmodel\"", "\"../../outside.mlmodel\"")); },
         "leaves the package"},
        {"link escapes", [&](const fs::path& p) {
             fs::remove(p / "Data/com.apple.CoreML/model.mlmodel");
             fs::create_symlink(folder / "outside.mlmodel", p / "Data/com.apple.CoreML/model.mlmodel");
         }, "leaves the package"},
        // A folder of the package moved out and linked back in: the model or its weights would be
        // read from wherever the link points.
        {"Data links out", [&](const fs::path& p) { linkedOut(p / "Data", folder / (p.stem().string() + "-data")); }, "leaves the package"},
        {"model folder links out", [&](const fs::path& p) {
             linkedOut(p / "Data/com.apple.CoreML", folder / (p.stem().string() + "-model"));
         }, "leaves the package"},
        {"weights folder links out", [&](const fs::path& p) {
             linkedOut(p / "Data/com.apple.CoreML/weights", folder / (p.stem().string() + "-weights"));
         }, "leaves the package"},
        {"no specification", [](const fs::path& p) { fs::remove(p / "Data/com.apple.CoreML/model.mlmodel"); }, "missing"},
        {"truncated specification", [&](const fs::path& p) { writeBytes(p / "Data/com.apple.CoreML/model.mlmodel", model.substr(0, model.size() / 2)); },
         "truncated or corrupt"},
        {"not a program", [](const fs::path& p) { writeBytes(p / "Data/com.apple.CoreML/model.mlmodel", std::string("\x08\x07", 2)); },
         "holds no ML program"},
        {"no weight file", [](const fs::path& p) { fs::remove(p / "Data/com.apple.CoreML/weights/weight.bin"); }, "missing weight file"},
        {"weight path escapes", [&](const fs::path& p) {
             // Both paths are 30 characters long, so the swap keeps every length field in the
             // binary specification valid and only the path itself changes.
             writeBytes(p / "Data/com.apple.CoreML/model.mlmodel", replaced(model, "@model_path/weights/weight.bin", "@model_path/../../../eight.bin"));
         }, "leaves the package"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case damages a fresh, numbered copy of the good package, so one case's damage never
        // carries over to the next.
        const auto package = folder / ("Damaged" + std::to_string(index++) + ".mlpackage");
        fs::copy(folder / "Good.mlpackage", package, fs::copy_options::recursive);
        c.damage(package);
        // The second compileError call inside the failure message runs only when the check fails,
        // to show the actual error text.
        EXPECT_NE(compileError(package).find(c.expected), std::string::npos) << c.name << ": " << compileError(package);
    }
    // No case leaves a bundle in the temporary folder.
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

// However the specification is cut short, compiling it is an error or a bundle, never a crash.
TEST(ModelPackageTest, EveryTruncationIsHandled) {
    testsupport::ScratchFolder folder("package-test");
    vocalith::testing::ScopedEnvironment environment;
    environment.set("TMPDIR", (folder / "tmp").string());
    fs::create_directory(folder / "tmp");
    toyWriter(mlbundle::ProgramSyntax::compact, "ios18").writePackage(folder / "Cut.mlpackage");
    const auto file = folder / "Cut.mlpackage/Data/com.apple.CoreML/model.mlmodel";
    const std::string model = readBytes(file);
    // Every prefix is tried, from the empty file up to one byte short of the whole. MLModelError
    // is the only exception caught, so any other exception or a crash fails the test.
    for (std::size_t size = 0; size < model.size(); ++size) {
        writeBytes(file, model.substr(0, size));
        try {
            MLModel::compileAndLoad(folder / "Cut.mlpackage");
        } catch (const MLModelError&) {
        }
    }
    // Prefixes that happen to compile and load must also have their bundles removed.
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

// A type nested thousands of levels deep is refused before it exhausts the stack.
TEST(ModelPackageTest, DeeplyNestedMessagesAreRefused) {
    testsupport::ScratchFolder folder("package-test");
    vocalith::testing::ScopedEnvironment environment;
    environment.set("TMPDIR", (folder / "tmp").string());
    fs::create_directory(folder / "tmp");
    toyWriter(mlbundle::ProgramSyntax::compact, "ios18").writePackage(folder / "Deep.mlpackage");

    mlbundle::ProtoWriter type;
    mlbundle::ProtoWriter tensor;
    tensor.varint(1, 11);
    // The innermost type holds a tensor message. Each loop pass wraps the current type in a tuple
    // and that tuple in a new type, so 5000 passes nest more than 10000 messages.
    type.message(1, tensor);
    for (int level = 0; level < 5000; ++level) {
        mlbundle::ProtoWriter tuple;
        tuple.message(1, type);
        mlbundle::ProtoWriter wrapped;
        wrapped.message(3, tuple);
        type = wrapped;
    }
    // The deep type becomes the type of input "x" of function "main" in a minimal specification,
    // which replaces the package's own.
    mlbundle::ProtoWriter input, function, entry, program, specification;
    input.bytes(1, "x");
    input.message(2, type);
    function.message(1, input);
    function.bytes(2, "CoreML8");
    entry.bytes(1, "main");
    entry.message(2, function);
    program.message(2, entry);
    specification.varint(1, 9);
    specification.message(502, program);
    writeBytes(folder / "Deep.mlpackage/Data/com.apple.CoreML/model.mlmodel", specification.data());
    // Compilation must stop with a depth error rather than recursing through every level.
    EXPECT_NE(compileError(folder / "Deep.mlpackage").find("nest deeper than"), std::string::npos);
}

// A nested block cut short, or holding an op without a type, is a load error.
TEST(ModelPackageTest, MalformedNestedBlocksAreRefused) {
    testsupport::ScratchFolder folder("package-test");
    vocalith::testing::ScopedEnvironment environment;
    environment.set("TMPDIR", (folder / "tmp").string());
    fs::create_directory(folder / "tmp");
    toyWriter(mlbundle::ProgramSyntax::compact, "ios18").writePackage(folder / "Bad.mlpackage");

    mlbundle::ProtoWriter untyped;
    // An op message whose field 3 is empty, which must be reported as an op with no type.
    untyped.message(3, mlbundle::ProtoWriter{});
    const struct {
        const char* name;
        std::string block;
        const char* error;
    } cases[] = {
        {"truncated", std::string("\x1a\x05\x0a", 3), "truncated or corrupt"},
        {"op without a type", untyped.data(), "has no type"},
    };
    for (const auto& c : cases) {
        // Each case builds a fresh specification holding one "cond" op whose field 4 carries the
        // case's block bytes, then overwrites the same package's specification file.
        mlbundle::ProtoWriter op, block, specialization, function, entry, program, specification;
        op.bytes(1, "cond");
        op.bytes(4, c.block);
        block.message(3, op);
        specialization.bytes(1, "CoreML8");
        specialization.message(2, block);
        function.bytes(2, "CoreML8");
        function.message(3, specialization);
        entry.bytes(1, "main");
        entry.message(2, function);
        program.message(2, entry);
        specification.varint(1, 9);
        specification.message(502, program);
        writeBytes(folder / "Bad.mlpackage/Data/com.apple.CoreML/model.mlmodel", specification.data());
        EXPECT_NE(compileError(folder / "Bad.mlpackage").find(c.error), std::string::npos) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}
