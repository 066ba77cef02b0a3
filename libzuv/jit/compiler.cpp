#include "libzuv/jit/compiler.h"

#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/TargetParser/Host.h>

#include <mutex>
#include <string>

#include "zuv/rt/format.h"

namespace zuv::jit {

struct Compiler::State {
  std::unique_ptr<llvm::orc::LLJIT> jit;
  std::string host;
};

namespace {

bool native_target_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = !llvm::InitializeNativeTarget() && !llvm::InitializeNativeTargetAsmPrinter();
  });
  return ready;
}

std::string describe_host() {
  std::string features;
  for (auto const& [name, enabled] : llvm::sys::getHostCPUFeatures()) {
    if (!enabled) continue;
    if (!features.empty()) features += ',';
    features += '+';
    features += name.str();
  }
  return zuv::format("{} {} {} LLVM {}", llvm::sys::getProcessTriple(), llvm::sys::getHostCPUName().str(), features,
                     LLVM_VERSION_STRING);
}

}  // namespace

std::expected<Compiler, CompileFailure> Compiler::create() {
  if (!native_target_ready()) return std::unexpected(CompileFailure{errc::jit_target, "no native target"});
  auto jit = llvm::orc::LLJITBuilder().create();
  if (!jit) return std::unexpected(CompileFailure{errc::jit_target, llvm::toString(jit.takeError())});
  auto state = std::make_unique<State>();
  state->jit = std::move(*jit);
  state->host = describe_host();
  return Compiler(std::move(state));
}

Compiler::Compiler(std::unique_ptr<State> state) : state_(std::move(state)) {}
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;
Compiler::~Compiler() = default;

std::string_view Compiler::host_identity() const { return state_->host; }

}  // namespace zuv::jit
