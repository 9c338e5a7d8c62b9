#include "Support/ToyProgram.hpp"

#include <random>

namespace testsupport {

using mlbundle::ValueType;

namespace {

std::string list(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace

ValueType fp32(std::vector<int64_t> shape) { return {"fp32", std::move(shape)}; }
ValueType int32(std::vector<int64_t> shape) { return {"int32", std::move(shape)}; }

ToyProgram::ToyProgram() : builder_(mlbundle::ProgramSyntax::compact, "ios17") {}

ToyProgram& ToyProgram::input(const std::string& name, const ValueType& type) {
    builder_.input(name, type);
    return *this;
}

std::string ToyProgram::op(const ValueType& type, const std::string& name, const std::string& opType,
                           const mlbundle::ProgramBuilder::Arguments& arguments) {
    builder_.op(type, name, opType, arguments);
    return name;
}

void ToyProgram::op(const std::vector<mlbundle::NamedValue>& outputs, const std::string& opType,
                    const mlbundle::ProgramBuilder::Arguments& arguments) {
    builder_.op(outputs, opType, arguments);
}

std::string ToyProgram::weight(const std::string& name, const ValueType& type, const std::vector<float>& values) {
    writer_.weights().addFloat32(name, values);
    builder_.weight(name, type, name);
    return name;
}

std::string ToyProgram::halfWeight(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    writer_.weights().addFloat16(name, values);
    builder_.weight(name, {"fp16", shape}, name);
    return op(fp32(std::move(shape)), name + "_f", "cast", {{"x", name}, {"dtype", text("fp32")}});
}

std::string ToyProgram::ints(const std::vector<int64_t>& values) const {
    return builder_.literal(int32({static_cast<int64_t>(values.size())}), list(values));
}
std::string ToyProgram::scalar(double value) const { return builder_.literal(fp32({}), std::to_string(value)); }
std::string ToyProgram::integer(int64_t value) const { return builder_.literal(int32({}), std::to_string(value)); }
std::string ToyProgram::text(const std::string& value) const { return builder_.stringLiteral(value); }
std::string ToyProgram::boolean(bool value) const { return builder_.literal({"bool", {}}, value ? "true" : "false"); }

void ToyProgram::write(const std::filesystem::path& bundle, const std::vector<std::string>& outputs) {
    for (const auto& name : outputs) builder_.output(name);
    writer_.setProgram(builder_);
    writer_.write(bundle);
}

std::vector<float> randomValues(size_t count, float scale, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (float& value : values) value = distribution(random);
    return values;
}

}  // namespace testsupport
