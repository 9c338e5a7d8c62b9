#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MilProgram.hpp"
#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/WeightValues.hpp"
#include "Platform/CoreML/Workspace.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace coreml {

class WeightStorage;

// One function of a program, loaded: constants materialised (compressed weights expanded,
// fp16 widened, ops on constants folded), the remaining ops bound to kernels in order, and
// buffer lifetimes planned. Runs predictions from any number of threads, each on a workspace
// of its own taken from a pool.
class CompiledProgram {
public:
    struct Feature {
        std::string name;
        int value = -1;
        MilType type;
    };
    using ArrayMap = std::map<std::string, MLMultiArrayPtr>;

    // `iterationLimit`: the most body runs one while_loop may take in a prediction before the
    // prediction fails (a loop whose condition never turns false).
    static std::unique_ptr<CompiledProgram> build(const MilFunction& function, WeightStorage& weights,
                                                  const std::string& fileName, int64_t iterationLimit);
    ~CompiledProgram();

    const std::vector<Feature>& inputs() const { return inputs_; }
    const std::vector<Feature>& states() const { return states_; }
    const std::vector<Feature>& outputs() const { return outputs_; }

    // Runs the function. `inputs` hold every input by name (already checked against the
    // description), `states` every state buffer, `outputTypes` the data type of each new
    // output array; outputs with a backing in `options` are written into it. An input array
    // that is also a backing is given up to the prediction, which may write it before the end
    // (a cache updated a row per step then comes back in place, copied nowhere); after a failed
    // prediction its contents are undefined.
    ArrayMap run(const std::map<std::string, const MLMultiArray*>& inputs, const ArrayMap& states,
                 const std::map<std::string, MLMultiArrayDataType>& outputTypes,
                 const MLPredictionOptions& options) const;

private:
    struct Constant {
        DType dtype = DType::float32;
        Shape shape;
        WeightValues floats;
        std::vector<int32_t> ints;
        std::string text;
        bool isString = false;
        // fp16 values still in the mapped weight file (`halfCount` of them): widened into
        // `floats` only when the load first needs them.
        const uint8_t* halves = nullptr;
        std::size_t halfCount = 0;
        Tensor view() const;
    };
    class Builder;

    std::unique_ptr<Workspace> acquireWorkspace() const;
    void returnWorkspace(std::unique_ptr<Workspace> workspace) const;
    void writeOutputs(const Workspace& workspace, const ArrayMap& backings, const std::map<std::string, MLMultiArrayDataType>& outputTypes,
                      ArrayMap& results) const;
    void writeOutput(const Tensor& value, const Feature& output, const ArrayMap& backings,
                     const std::map<std::string, MLMultiArrayDataType>& outputTypes, ArrayMap& results) const;

    std::vector<Feature> inputs_;
    std::vector<Feature> states_;
    std::vector<Feature> outputs_;
    std::vector<Node> nodes_;
    std::vector<std::unique_ptr<Constant>> constants_;  // by value id, null for computed values
    StringTable strings_;
    std::size_t valueCount_ = 0;

    mutable std::mutex poolMutex_;
    mutable std::vector<std::unique_ptr<Workspace>> pool_;
};

}  // namespace coreml
