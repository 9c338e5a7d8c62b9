#pragma once

namespace coreml {

// Where a model may run. Accepted and recorded; this runtime always computes on the CPU.
enum class MLComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

}  // namespace coreml
