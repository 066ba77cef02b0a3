// From a kernel's IR module to object code: the target machine of a job, the
// optimisation pipeline its options ask for, and the object file in memory.
#pragma once

#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/Target/TargetMachine.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zuv/jit/kernel.h"
#include "zuv/jit/options.h"

namespace zuv::jit {

// A target machine of its own for one job: code generation at `level`,
// position-independent code, and never a fusion the program did not ask for.
std::expected<std::unique_ptr<llvm::TargetMachine>, CompileFailure> make_target_machine(
    llvm::orc::JITTargetMachineBuilder host, Level level);

// Runs the `codegen` IR pipeline over `module` and returns the object file.
// With `timings`, LLVM's timings of the IR passes and of code generation are
// appended to it.
std::expected<std::vector<std::byte>, CompileFailure> build_object(llvm::Module& module,
                                                                   llvm::TargetMachine& machine,
                                                                   Codegen const& codegen, std::string* timings);

}  // namespace zuv::jit
