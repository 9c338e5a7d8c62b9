#pragma once

#include "Platform/CoreML/OpContext.hpp"

#include <map>
#include <memory>
#include <string>

namespace coreml {

// An op's kernel: `run` computes a node from its arguments alone; `prepare`, when given, makes
// a PreparedKernel per node at load that runs instead.
struct KernelEntry {
    KernelEntry() = default;
    KernelEntry(Kernel run, Prepare prepare = nullptr) : run(run), prepare(prepare) {}
    Kernel run = nullptr;
    Prepare prepare = nullptr;
};

// A prepare step that only reads and checks a node's constant attributes with `check`, so that
// a bad attribute fails the load; the node then runs through its plain kernel.
template <auto check>
std::unique_ptr<PreparedKernel> checkAttributes(OpContext& context) {
    check(context);
    return nullptr;
}

using KernelTable = std::map<std::string, KernelEntry, std::less<>>;

// Every op this runtime runs, by MIL op type.
const KernelTable& kernelTable();

// The families, each in its own source file.
void addElementwiseKernels(KernelTable& table);
void addLinearAlgebraKernels(KernelTable& table);
void addConvolutionKernels(KernelTable& table);
void addNormalizationKernels(KernelTable& table);
void addShapeKernels(KernelTable& table);
void addIndexingKernels(KernelTable& table);
void addReductionKernels(KernelTable& table);
void addRecurrentKernels(KernelTable& table);
void addConstexprKernels(KernelTable& table);
void addStateKernels(KernelTable& table);
void addImageKernels(KernelTable& table);
void addSpatialKernels(KernelTable& table);
void addControlFlowKernels(KernelTable& table);
void addListKernels(KernelTable& table);
void addRandomKernels(KernelTable& table);
void addQuantizationKernels(KernelTable& table);
void addSelectionKernels(KernelTable& table);
void addSequenceKernels(KernelTable& table);
void addClassifierKernels(KernelTable& table);

// Copies a tensor (or shares a list) into the node's output: the loader adds it where a nested
// block would return a value it does not compute itself.
void copyValueKernel(OpContext& context);

// conv of x by a float weight [C_out, C_in/groups, *K] and optional bias, with the node's
// strides, pads, dilations and groups; shared by the ops that make their float weight
// themselves, at run time or (prepared, weight packed) at load. Prepares nothing (null) when
// the weight is null or the node's other arguments are not constant.
// The residual a product's fused add reads (null without one), checked to have the output's shape.
const float* residualFor(const OpContext& context, const Tensor& out);

void convolve(OpContext& context, const Tensor& x, const Tensor& weight, const Tensor* bias);
std::unique_ptr<PreparedKernel> prepareConvolution(OpContext& context, const Tensor* weight);

}  // namespace coreml
