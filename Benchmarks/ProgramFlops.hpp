#pragma once

// The floating-point work of a stand-in model, counted from the shapes its program text
// declares: the products (linear, matmul, conv, conv_transpose, lstm) at two FLOPs per multiply-add,
// elementwise work left out. A dimension the program leaves open (a flexible batch) is taken at
// the size the benchmark gives, else the products it reaches are not counted.
#include "Platform/CoreML/MilParser.hpp"

#include "RawKernels.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace benchsupport {

struct ProgramFlops {
    // A product as an m×k by k×n matmul, or as a 1-D convolution (a 2-D kernel as one of as
    // many taps over as many positions).
    struct Layer {
        std::string type;  // "matmul" or "conv"
        double flops = 0;
        int64_t m = 0, k = 0, n = 0;
        int64_t in = 0, out = 0, width = 0, length = 0, groups = 1, stride = 1;
    };
    // An lstm layer: its steps, batch rows (the open size where the program leaves it open),
    // input and hidden widths and directions; its flops count both directions' products.
    struct Recurrent {
        double flops = 0;
        int64_t steps = 0, batch = 0, input = 0, hidden = 0, directions = 1;
    };
    double total = 0;  // one prediction's
    Layer largest;
    Recurrent largestLstm;  // the lstm layer of most products, where there is one

    // GFLOPS of oneDNN's raw kernel on the largest layer's shape.
    double rawGflops() const {
        if (largest.type == "conv") return rawConvolutionGflops(largest.in, largest.out, largest.width, largest.length, largest.groups, largest.stride);
        return rawMatmulGflops(largest.m, largest.k, largest.n);
    }
    // The counter's name for rawGflops().
    const char* rawCounter() const { return largest.type == "conv" ? "raw_conv_GFLOPS" : "raw_matmul_GFLOPS"; }
};

namespace flops {

using coreml::MilBinding;
using coreml::MilOperation;
using coreml::MilType;

inline bool known(const std::vector<int64_t>& shape) {
    for (const int64_t d : shape)
        if (d < 0) return false;
    return true;
}

inline double count(const std::vector<int64_t>& shape) {
    double n = 1;
    for (const int64_t d : shape) n *= static_cast<double>(d);
    return n;
}

// The program's values: their declared types (open dimensions given `open`), and the
// constants' values.
struct Values {
    int64_t open = -1;
    std::map<std::string, MilType> types;

    void declare(const std::string& name, MilType type) {
        for (int64_t& d : type.shape)
            if (d < 0) d = open;
        types[name] = std::move(type);
    }
    std::map<std::string, const coreml::MilLiteral*> constants;

    const MilType* type(const MilOperation& op, const std::string& argument) const {
        const auto found = op.arguments.find(argument);
        if (found == op.arguments.end() || found->second.size() != 1) return nullptr;
        const MilBinding& b = found->second.front();
        if (!b.isName) return &b.value.type;  // an inline constant: every dimension known
        const auto t = types.find(b.name);
        return t == types.end() ? nullptr : &t->second;
    }
    // The argument's value when the program gives it (inline or as a constant), else null.
    const coreml::MilLiteral* literal(const MilOperation& op, const std::string& argument) const {
        const auto found = op.arguments.find(argument);
        if (found == op.arguments.end() || found->second.size() != 1) return nullptr;
        const MilBinding& b = found->second.front();
        if (!b.isName) return &b.value.literal;
        const auto c = constants.find(b.name);
        return c == constants.end() ? nullptr : c->second;
    }
    // A scalar argument, or the first item of a list (a 1-D convolution's stride).
    int64_t integer(const MilOperation& op, const std::string& argument, int64_t fallback) const {
        const coreml::MilLiteral* value = literal(op, argument);
        if (value != nullptr && value->kind == coreml::MilLiteral::Kind::list) value = value->items.empty() ? nullptr : &value->items.front();
        if (value == nullptr) return fallback;
        if (value->kind == coreml::MilLiteral::Kind::boolean) return value->boolean ? 1 : 0;
        return value->kind == coreml::MilLiteral::Kind::number ? static_cast<int64_t>(value->number) : fallback;
    }
};

// The product `op` computes, or none (flops 0).
inline ProgramFlops::Layer product(const MilOperation& op, const Values& values) {
    ProgramFlops::Layer layer;
    if (op.outputs.size() != 1) return layer;
    const auto declared = values.types.find(op.outputs.front().second);
    if (declared == values.types.end()) return layer;
    const std::vector<int64_t>& out = declared->second.shape;
    const MilType* x = values.type(op, "x");
    if (x == nullptr || !known(out) || !known(x->shape) || out.empty() || x->shape.empty()) return layer;
    if (op.type == "linear" || op.type == "matmul") {
        const bool transposed = op.type == "matmul" && values.integer(op, "transpose_x", 0) != 0 && x->shape.size() > 1;
        layer.type = "matmul";
        layer.k = transposed ? x->shape[x->shape.size() - 2] : x->shape.back();
        layer.n = out.back();
        layer.m = static_cast<int64_t>(count(out)) / std::max<int64_t>(layer.n, 1);
        layer.flops = 2.0 * count(out) * static_cast<double>(layer.k);
        return layer;
    }
    const MilType* weight = values.type(op, "weight");
    if ((op.type != "conv" && op.type != "conv_transpose") || weight == nullptr || !known(weight->shape) || weight->shape.size() < 3) return layer;
    layer.type = "conv";
    layer.groups = values.integer(op, "groups", 1);
    layer.width = static_cast<int64_t>(count({weight->shape.begin() + 2, weight->shape.end()}));
    const std::vector<int64_t>& positions = op.type == "conv" ? out : x->shape;
    layer.length = static_cast<int64_t>(count({positions.begin() + 2, positions.end()}));
    layer.in = x->shape[1];
    layer.out = out[1];
    // A strided 1-D convolution reads `stride` input positions per output position.
    if (op.type == "conv" && weight->shape.size() == 3) layer.stride = values.integer(op, "strides", 1);
    // conv's weight is [out, in / groups, taps], conv_transpose's [in, out / groups, taps]: either
    // way each of the `length` positions takes taps × in × out / groups multiply-adds.
    layer.flops = 2.0 * static_cast<double>(layer.length) * static_cast<double>(layer.width) * static_cast<double>(layer.in) *
                  static_cast<double>(layer.out) / static_cast<double>(std::max<int64_t>(layer.groups, 1));
    return layer;
}

// An lstm's products: per direction, the input projection of every step at once (a plain
// product, the layer set against the raw kernel) and each step's recurrent product. `into`'s
// total gets all of them, and its largest lstm the layer where it has the most.
inline ProgramFlops::Layer recurrent(const MilOperation& op, const Values& values, ProgramFlops& into) {
    ProgramFlops::Layer projection;
    const MilType* x = values.type(op, "x");
    const MilType* weight = values.type(op, "weight_hh");
    if (op.type != "lstm" || x == nullptr || weight == nullptr || x->shape.size() != 3 || weight->shape.size() != 2 || !known(x->shape) ||
        !known(weight->shape))
        return projection;
    const coreml::MilLiteral* direction = values.literal(op, "direction");
    const double directions = direction != nullptr && direction->text == "bidirectional" ? 2 : 1;
    const int64_t rows = x->shape[0] * x->shape[1], gates = weight->shape[0], hidden = weight->shape[1];
    projection.type = "matmul";
    projection.m = rows;
    projection.k = x->shape[2];
    projection.n = gates;
    projection.flops = 2.0 * static_cast<double>(rows) * static_cast<double>(projection.k) * static_cast<double>(gates);
    const double flops = directions * (projection.flops + 2.0 * static_cast<double>(rows) * static_cast<double>(hidden) * static_cast<double>(gates));
    into.total += flops;
    if (flops > into.largestLstm.flops)
        into.largestLstm = {flops, x->shape[0], x->shape[1], x->shape[2], hidden, static_cast<int64_t>(directions)};
    return projection;
}

inline void add(const std::vector<MilOperation>& operations, Values& values, ProgramFlops& into) {
    for (const MilOperation& op : operations) {
        for (const auto& [type, name] : op.outputs) values.declare(name, type);
        if (op.type == "const" && !op.outputs.empty()) {
            const auto val = op.attributes.find("val");
            const auto argument = op.arguments.find("val");
            if (val != op.attributes.end()) values.constants[op.outputs.front().second] = &val->second.literal;
            else if (argument != op.arguments.end() && argument->second.size() == 1 && !argument->second.front().isName)
                values.constants[op.outputs.front().second] = &argument->second.front().value.literal;
        }
        for (const auto& block : op.blocks) {
            for (const auto& [type, name] : block.inputs) values.declare(name, type);
            add(block.operations, values, into);
        }
        ProgramFlops::Layer layer = product(op, values);
        into.total += layer.flops;
        if (layer.flops == 0) layer = recurrent(op, values, into);
        if (layer.flops > into.largest.flops) into.largest = layer;
    }
}

}  // namespace flops

// The work of one prediction of the bundle's main function (or its only one), with the
// dimensions its program leaves open at `open`.
inline ProgramFlops programFlops(const std::filesystem::path& bundle, int64_t open = -1) {
    std::ifstream file(bundle / "model.mil");
    std::stringstream text;
    text << file.rdbuf();
    const coreml::MilProgram program = coreml::MilParser::parse(text.str(), (bundle / "model.mil").string());
    ProgramFlops out;
    for (const auto& function : program.functions) {
        if (function.name != "main" && program.functions.size() > 1) continue;
        flops::Values values;
        values.open = open;
        for (const auto& [type, name] : function.inputs) values.declare(name, type);
        flops::add(function.operations, values, out);
    }
    return out;
}

}  // namespace benchsupport
