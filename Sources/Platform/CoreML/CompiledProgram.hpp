#pragma once

namespace coreml {

// The loaded, planned op graph of one function of a program.
class CompiledProgram {};

}  // namespace coreml
