#pragma once

#include "MLBundleWriter/MLBundleWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

mlbundle::ValueType fp32(std::vector<int64_t> shape);
mlbundle::ValueType int32(std::vector<int64_t> shape);

// A toy model program under construction together with the weights it references, written as
// a compiled bundle by our bundle writer.
class ToyProgram {
public:
    ToyProgram();

    ToyProgram& input(const std::string& name, const mlbundle::ValueType& type);
    // Adds the op and returns its output name.
    std::string op(const mlbundle::ValueType& type, const std::string& name, const std::string& opType,
                   const mlbundle::ProgramBuilder::Arguments& arguments);
    void op(const std::vector<mlbundle::NamedValue>& outputs, const std::string& opType,
            const mlbundle::ProgramBuilder::Arguments& arguments);
    std::string weight(const std::string& name, const mlbundle::ValueType& type, const std::vector<float>& values);
    // An fp16 weight cast to fp32 in the program.
    std::string halfWeight(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values);

    std::string ints(const std::vector<int64_t>& values) const;
    std::string scalar(double value) const;
    std::string integer(int64_t value) const;
    std::string text(const std::string& value) const;
    std::string boolean(bool value) const;

    void write(const std::filesystem::path& bundle, const std::vector<std::string>& outputs);

private:
    mlbundle::ProgramBuilder builder_;
    mlbundle::MLBundleWriter writer_;
};

// Seeded uniform values in [−scale, scale].
std::vector<float> randomValues(size_t count, float scale, uint32_t seed);

}  // namespace testsupport
