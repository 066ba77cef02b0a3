/*
 * Takes one IR module to object bytes in two stages that share a target machine: LLVM's new pass
 * manager optimises the IR in place, then the legacy pass manager emits machine code into memory.
 * The two stages have separate levels, one from the Codegen options and one fixed when the machine
 * is made. Both stages get the same library information, in which every function is disabled. Pass
 * managers, analyses and timers are local to a call, so jobs with their own module and machine
 * share none of them.
 */
#include "libzuv/jit/codegen.h"

#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/PassInstrumentation.h>
#include <llvm/IR/PassTimingInfo.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/Timer.h>
#include <llvm/Support/raw_ostream.h>

#include <cstring>
#include <optional>

namespace zuv::jit {

namespace {

llvm::OptimizationLevel pipeline_level(Level level) {
  switch (level) {
    case Level::O0: return llvm::OptimizationLevel::O0;
    case Level::O1: return llvm::OptimizationLevel::O1;
    case Level::O2: return llvm::OptimizationLevel::O2;
    default: return llvm::OptimizationLevel::O3;
  }
}

llvm::CodeGenOptLevel codegen_level(Level level) {
  switch (level) {
    case Level::O0: return llvm::CodeGenOptLevel::None;
    case Level::O1: return llvm::CodeGenOptLevel::Less;
    case Level::O2: return llvm::CodeGenOptLevel::Default;
    default: return llvm::CodeGenOptLevel::Aggressive;
  }
}

// No library function is known to the optimiser or the code generator: calls
// stay calls to exactly the functions the interpreter calls.
llvm::TargetLibraryInfoImpl library_info(llvm::Module const& module) {
  // Reads the module's target triple, which must therefore be set before build_object is called.
  llvm::TargetLibraryInfoImpl info{llvm::Triple(module.getTargetTriple())};
  info.disableAllFunctions();
  return info;
}

void optimise(llvm::Module& module, llvm::TargetMachine& machine, Codegen const& codegen,
              llvm::TargetLibraryInfoImpl const& library, llvm::PassInstrumentationCallbacks* instrumentation) {
  llvm::PipelineTuningOptions tuning;
  tuning.SLPVectorization = codegen.slp;
  tuning.LoopVectorization = codegen.loop_vectorize;
  // The analysis managers refer to one another once cross-registered; declared from loop to
  // module, they are destroyed in the reverse order, as LLVM requires.
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager sccs;
  llvm::ModuleAnalysisManager modules;
  llvm::PassBuilder builder(&machine, tuning, std::nullopt, instrumentation);
  // Registered ahead of the builder's own analyses: the first registration of an analysis wins, so
  // after registerFunctionAnalyses this line would have no effect and the default library
  // knowledge would apply.
  functions.registerPass([&] { return llvm::TargetLibraryAnalysis(library); });
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(sccs);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  builder.crossRegisterProxies(loops, functions, sccs, modules);
  llvm::OptimizationLevel const level = pipeline_level(codegen.opt_level);
  llvm::ModulePassManager passes = level == llvm::OptimizationLevel::O0 ? builder.buildO0DefaultPipeline(level)
                                                                        : builder.buildPerModuleDefaultPipeline(level);
  passes.run(module, modules);
}

}  // namespace

std::expected<std::unique_ptr<llvm::TargetMachine>, CompileFailure> make_target_machine(
    llvm::orc::JITTargetMachineBuilder host, Level level) {
  host.setCodeGenOptLevel(codegen_level(level));
  host.setRelocationModel(llvm::Reloc::PIC_);
  host.setCodeModel(llvm::CodeModel::Small);
  // Merging a separate multiply and add would round once instead of twice and change the result's
  // bits. Fused operations that the IR asks for by the fma intrinsic stay fused.
  host.getOptions().AllowFPOpFusion = llvm::FPOpFusion::Strict;
  auto machine = host.createTargetMachine();
  if (!machine) return std::unexpected(CompileFailure{errc::jit_target, llvm::toString(machine.takeError())});
  return std::move(*machine);
}

std::expected<std::vector<std::byte>, CompileFailure> build_object(llvm::Module& module,
                                                                   llvm::TargetMachine& machine,
                                                                   Codegen const& codegen, std::string* timings) {
  llvm::TargetLibraryInfoImpl const library = library_info(module);
  // The timer keeps a pointer to the stream and the callbacks refer to the timer, so the three are
  // declared in this order and destroyed in reverse.
  std::optional<llvm::raw_string_ostream> timing_stream;
  std::optional<llvm::TimePassesHandler> pass_timer;  // this job's own, never the global switch
  llvm::PassInstrumentationCallbacks instrumentation;
  if (timings != nullptr) {
    timing_stream.emplace(*timings);
    pass_timer.emplace(true);
    pass_timer->setOutStream(*timing_stream);
    pass_timer->registerCallbacks(instrumentation);
  }
  optimise(module, machine, codegen, library, timings != nullptr ? &instrumentation : nullptr);

  llvm::SmallVector<char, 0> object;
  llvm::raw_svector_ostream stream(object);
  llvm::legacy::PassManager passes;
  // The legacy manager takes ownership of the pass. It goes in before the code generation passes,
  // which would otherwise work with default library information.
  passes.add(new llvm::TargetLibraryInfoWrapperPass(library));
  // Returns true on failure. This call only queues the passes; the object is written when they run
  // below.
  if (machine.addPassesToEmitFile(passes, stream, nullptr, llvm::CodeGenFileType::ObjectFile))
    return std::unexpected(CompileFailure{errc::jit_module, "the target cannot emit object files"});
  if (timings != nullptr) {
    llvm::TimerGroup group("zuv", "zuv kernel code generation");
    llvm::Timer timer("codegen", "Machine code generation", group);
    timer.startTimer();
    passes.run(module);
    timer.stopTimer();
    pass_timer->print();
    group.print(*timing_stream);
    timing_stream->flush();
  } else {
    passes.run(module);
  }

  std::vector<std::byte> bytes(object.size());
  // The emitted bytes are copied out of LLVM's char buffer, which ends with this call.
  std::memcpy(bytes.data(), object.data(), object.size());
  return bytes;
}

}  // namespace zuv::jit
