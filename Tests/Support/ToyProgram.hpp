#pragma once

#include "MLBundleWriter/MLBundleWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A toy model program under construction together with the weights it references, for the
// test bundles whose weights make a model's output for known input known.
class ToyProgram {
public:
    ToyProgram() : builder_(mlbundle::ProgramSyntax::compact, "ios17") {}

    ToyProgram& input(const std::string& name, const mlbundle::ValueType& type);
    // An input whose -1 dimensions are flexible, described with the ranges of every dimension.
    ToyProgram& flexibleInput(const std::string& name, const mlbundle::ValueType& type, std::vector<mlbundle::SizeRange> ranges);
    // A state parameter, read and written in place by read_state / write_state.
    ToyProgram& state(const std::string& name, const mlbundle::ValueType& type);
    std::string op(const mlbundle::ValueType& type, const std::string& name, const std::string& opType,
                   const mlbundle::ProgramBuilder::Arguments& arguments);
    void op(const std::vector<mlbundle::NamedValue>& outputs, const std::string& opType,
            const mlbundle::ProgramBuilder::Arguments& arguments);
    std::string weight(const std::string& name, const mlbundle::ValueType& type, const std::vector<float>& values);
    // An fp16 blob of the weight file, stored once however many consts read it, and such a const
    // (fp16 values that the kernels consume as they are).
    void halfBlob(const std::string& weightName, const std::vector<float>& values);
    // Blobs of 8-bit values for the inline operands of compressed weights (quantized data,
    // packed lookup keys).
    void int8Blob(const std::string& weightName, const std::vector<int8_t>& values);
    void uint8Blob(const std::string& weightName, const std::vector<uint8_t>& values);
    std::string halfConst(const std::string& name, std::vector<int64_t> shape, const std::string& weightName);
    // An fp16 weight, cast to fp32 where it is used.
    std::string halfWeight(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values);

    // An int8 weight dequantised at load (value × scale, zero point 0).
    std::string quantizedWeight(const std::string& name, std::vector<int64_t> shape, const std::vector<int8_t>& values, double scale);

    std::string ints(const std::vector<int64_t>& values) const;
    std::string scalar(double value) const;
    std::string integer(int64_t value) const;
    std::string text(const std::string& value) const;
    std::string boolean(bool value) const;
    std::string booleans(const std::vector<bool>& values) const;

    // Features described beyond what the program's signature says (flexible shapes, optional
    // outputs).
    ToyProgram& describeInput(mlbundle::FeatureSchema feature);
    ToyProgram& describeOutput(mlbundle::FeatureSchema feature);
    // A creator-defined metadata entry of the bundle.
    ToyProgram& userDefined(std::string key, std::string value);

    // The program text under construction, for what the helpers above do not cover: states,
    // control-flow ops and their blocks.
    mlbundle::ProgramBuilder& builder() { return builder_; }

    // A compiled bundle, or a model package when the name ends in ".mlpackage".
    void write(const std::filesystem::path& bundle, const std::vector<std::string>& outputs);

private:
    mlbundle::ProgramBuilder builder_;
    mlbundle::MLBundleWriter writer_;
};

// A hostile bundle for loaders: one constant declaring `shape` with an empty literal, whose
// first element the output "y" slices; its input "x" is unused.
void writeHostileConstantBundle(const std::filesystem::path& bundle, const std::vector<int64_t>& shape);

mlbundle::ValueType fp32(std::vector<int64_t> shape);
mlbundle::ValueType int32(std::vector<int64_t> shape);
std::vector<float> oneHot(size_t size, size_t index, float value = 1.0f);
std::vector<float> iota(int n);
std::vector<float> randomValues(size_t count, float scale, uint32_t seed);

// ceil(length / `samplesPerFrame`) in int32, from an int32 [1] length.
std::string encoderFramesFrom(ToyProgram& p, const std::string& length, const std::string& prefix,
                              int64_t samplesPerFrame = 1280);

// Element 0 of an input of n elements (e.g. [1, n, 1]) as [1, 1].
std::string firstElement(ToyProgram& p, const std::string& input, int64_t n, const std::string& name);

// One LSTM layer over a [1, hidden] input, its initial state the rows of layer `layer` of the
// "h_in" and "c_in" inputs ([layers, 1, hidden]); the names of its h and c, each [1, hidden].
std::pair<std::string, std::string> lstmLayer(ToyProgram& p, const std::string& input, int layer, int64_t hidden,
                                              const std::string& weightIh, const std::string& weightHh,
                                              const std::string& bias);
// Two [1, hidden] rows stacked as [2, 1, hidden], named `name`.
std::string stacked(ToyProgram& p, const std::string& first, const std::string& second, int64_t hidden,
                    const std::string& name);

// −(range − value)² for a [1, 1] value over a [1, n] range.
std::string squaredDistanceLogits(ToyProgram& p, const std::string& range, const std::string& value, int64_t n,
                                  const std::string& prefix);

// Token logits [1, classes] of the toy transducers: −(i − x)² over every id i, plus
// suppression·max(0, 0.5 − |x − y|) on blank, so that a token value x held over several frames
// is emitted once while the conditioning token y already is that token. Named "logits".
std::string heldTokenLogits(ToyProgram& p, const std::string& x, const std::string& y, int64_t classes,
                            int64_t blank, double suppression);

}  // namespace testsupport
