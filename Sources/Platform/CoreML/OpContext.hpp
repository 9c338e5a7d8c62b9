#pragma once

#include "Platform/CoreML/Tensor.hpp"
#include "Platform/CoreML/Workspace.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace coreml {

class MLMultiArray;
class OpContext;
class PackedWeights;
class TensorList;
using Kernel = void (*)(OpContext&);

// A kernel made ready for one node at load: it has read the node's constant attributes and
// weights once (validated them, chosen an implementation, packed weights, sized scratch) and
// only binds tensors and computes when run. Runs concurrently from several predictions.
class PreparedKernel {
public:
    virtual ~PreparedKernel() = default;
    virtual void run(OpContext& context) const = 0;
    // The arguments whose constant values the kernel packed or copied when prepared and never
    // reads when run: the loader frees such a constant when no other node reads it.
    virtual std::vector<std::string_view> ownedArguments() const { return {}; }
};

// Prepares a node from a context where only its constant arguments are bound (see
// OpContext::known); returns null when the node's arguments do not allow preparing, and the
// node then runs through its plain kernel.
using Prepare = std::unique_ptr<PreparedKernel> (*)(OpContext&);

// An op the rewrite stage folded into a node: after a product, an activation (`relu`, `silu`,
// `sigmoid`, `gelu` with its mode, `tanh`, `leaky_relu` of slope `scale`), a `mul` by the constant `scale`, a residual `add`
// whose other operand is the node's argument "residual", or `best`, a topk of one after a
// softmax over the window [begin, end) of the output's last axis (end -1: to its end), whose
// two outputs the product then gives after its own. Before a topk, a `softmax` of its input
// or a `slice` of the window [begin, end) of its input's last axis, read in place.
struct FusedOp {
    std::string type;
    std::string mode;
    float scale = 1.0f;
    int64_t begin = 0, end = -1;
};

// Where a product written in parts puts column c of row r of one of its parts: at
// r * rowStride + c / groupWidth * groupStride + c % groupWidth * elementStride of an output
// shaped `shape` (a projection's heads written as the attention reads them).
struct PartLayout {
    Shape shape;
    int64_t rowStride = 0, groupWidth = 0, groupStride = 0, elementStride = 1;
};

struct Node;

// A nested block of a control-flow node: value ids of its inputs (the loop variables), its
// nodes, and the ids it returns. The loader makes every returned value one the block computes
// itself (copying where it would return an outer value or the same value twice), so that the
// node can take the returned buffers over; only a loop body may return an input unchanged, in
// its own place.
struct NodeBlock {
    std::vector<int> inputs;
    std::vector<Node> nodes;
    std::vector<int> outputs;
};

// One op of a function's graph: its arguments bound to value ids, and its outputs.
struct Node {
    std::string type;
    std::string name;
    int line = 0;
    std::vector<std::pair<std::string, std::vector<int>>> inputs;
    std::vector<int> outputs;
    std::vector<FusedOp> fused;
    // Set by the rewriter on a 1-D pointwise conv that absorbed a transpose of the last two axes
    // before or after it: it reads x, or writes its output, as [batch, length, channels].
    bool channelsLastInput = false;
    bool channelsLastOutput = false;
    // Set with channelsLastInput on a pointwise conv writing channels last whose channel-first x
    // the depthwise conv before it now writes channels last: its results stay those it gave
    // reading x transposed.
    bool inputLayoutFromProducer = false;
    // Set by the rewriter on a linear written in parts whose outputs were reshaped into heads and
    // transposed: one layout per output (empty: each part written as plain rows).
    std::vector<PartLayout> partLayouts;
    // Set by the rewriter on a matmul that absorbed the transpose (and a reshape before it)
    // making its y: y is then the value those ops read, taken in `yShape` with `yStrides`.
    Shape yShape, yStrides;
    // Set by the rewriter on a slice_update that absorbed a padding of its x by rows along the
    // first axis (a concat with its argument "padding") and the slice back to x's rows after it:
    // the window is taken in x so padded, and rows of it past x's end are dropped. `keptShape`
    // is x's declared shape, the shape the slice kept.
    Shape keptShape;
    Kernel kernel = nullptr;
    Prepare prepare = nullptr;
    std::shared_ptr<const PreparedKernel> prepared;
    std::vector<int> releaseAfter;  // values whose last use is this op
    std::vector<NodeBlock> blocks;  // cond: true, false; while_loop: condition, body
    int64_t iterationLimit = 0;     // while_loop: the most body runs one prediction may take
};

// Constant text arguments (pad_type, mode, equation, ...) by value id.
struct StringTable {
    std::vector<const std::string*> byValue;
    const std::string* find(int id) const {
        return id >= 0 && static_cast<std::size_t>(id) < byValue.size() ? byValue[static_cast<std::size_t>(id)] : nullptr;
    }
};

// Runs nodes in order on a workspace, releasing each value after its last use.
void runNodes(const std::vector<Node>& nodes, Workspace& workspace, const StringTable& strings);

// What a kernel sees of its op: arguments by name, typed parameter readers with the
// documented defaults, and the outputs to fill. Errors name the op.
class OpContext {
public:
    OpContext(const Node& node, Workspace& workspace, const StringTable& strings)
        : node_(node), workspace_(workspace), strings_(strings) {}

    const Node& node() const { return node_; }
    bool has(std::string_view name) const { return find(name) != nullptr; }
    const Tensor& in(std::string_view name) const;
    const Tensor* optional(std::string_view name) const;
    std::vector<const Tensor*> variadic(std::string_view name) const;
    // The argument's value when it is known now, else null: while preparing only constants
    // are known.
    const Tensor* known(std::string_view name) const;

    std::string string(std::string_view name, std::string_view fallback) const;
    int64_t integer(std::string_view name, int64_t fallback) const;
    double number(std::string_view name, double fallback) const;
    bool boolean(std::string_view name, bool fallback) const;
    // A rank-0 or rank-1 integer argument as a list; `fallback` when absent.
    std::vector<int64_t> integers(std::string_view name, std::vector<int64_t> fallback = {}) const;

    int outputCount() const { return static_cast<int>(node_.outputs.size()); }
    Tensor& out(int index, DType dtype, const Shape& shape);
    // Output `index` as argument `name`'s own buffer under `shape` (no more elements), when
    // this node is the argument's last reader, so a layout-only op copies nothing; else null.
    const Tensor* outInPlace(int index, std::string_view name, const Shape& shape);
    // Output `index` as `shape` over argument `name`'s elements from `offset` on, to be read
    // only: its buffer taken over as above when the window starts it, else a view of it when its
    // memory outlasts the prediction (an input's); null when neither holds.
    const Tensor* outWindow(int index, std::string_view name, int64_t offset, const Shape& shape);
    // Output `index` as argument `name`'s elements themselves, to be written over: its buffer
    // taken over as outInPlace does, else, when this node is its last reader, the caller's
    // memory it lies in when the caller gave that up (Workspace::Memory::writable) and no other
    // value still held shares a byte of it; null when neither holds.
    const Tensor* outOverwrite(int index, std::string_view name);
    // Output `index` as `shape` over the values of variadic argument `name` when they lie one
    // after another in lasting memory, in order and of one type: a join that copies nothing.
    // Null otherwise.
    const Tensor* outJoined(int index, std::string_view name, const Shape& shape);
    MLMultiArray& state(std::string_view name) const;

    // A list argument, to read.
    const TensorList& list(std::string_view name) const;
    // A list argument to change into an output: the list itself when this node is its last
    // reader and nothing else shares it, else a copy.
    std::shared_ptr<TensorList> takeList(std::string_view name) const;
    void outList(int index, std::shared_ptr<TensorList> list);
    // The value ids bound to an argument (several for a variadic one); empty when absent.
    const std::vector<int>& ids(std::string_view name) const;
    // Control flow: runs one of the node's nested blocks on this prediction's workspace.
    void runBlock(const NodeBlock& block) const;
    Workspace& workspace() const { return workspace_; }
    // While a program loads: the packed weights its prepare steps share (null otherwise).
    PackedWeights* packedWeights() const { return packedWeights_; }
    void sharePackedWeights(PackedWeights* weights) { packedWeights_ = weights; }

    [[noreturn]] void fail(const std::string& message) const;
    // An axis in [-rank, rank) made non-negative, else an error.
    int64_t axis(int64_t axis, int64_t rank) const;

private:
    const std::vector<int>* find(std::string_view name) const;
    bool isLastRead(int id) const;

    const Node& node_;
    Workspace& workspace_;
    const StringTable& strings_;
    PackedWeights* packedWeights_ = nullptr;
};

}  // namespace coreml
