/*
 * Keeps one LLJIT for the process and links the object code of kernels into it. The engine is
 * built on the first call of engine(), and its pointer or its failure is handed out from then on.
 * link_object gives each kernel a fresh JITDylib, adds the objects under one tracker and looks up
 * the entry, which is when ORC really links them. A Residence owns dylib and tracker: an early
 * return drops it and so undoes what was added, while success passes it on as the keepalive beside
 * the entry pointer.
 */
#include "libzuv/jit/engine.h"

#include <llvm/Config/llvm-config.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/TargetParser/Host.h>

#include "libzuv/jit/exit_gate.h"
#include "zuv/rt/format.h"

namespace zuv::jit {

namespace {

// LLVM's initialisers return true on failure, hence the negations. call_once makes concurrent
// first callers wait until `ready` is written.
bool native_target_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = !llvm::InitializeNativeTarget() && !llvm::InitializeNativeTargetAsmPrinter();
  });
  return ready;
}

// toString consumes the Error, which LLVM requires to be handled before it is destroyed.
CompileFailure failure(errc code, llvm::Error error) { return {code, llvm::toString(std::move(error))}; }

std::expected<Engine*, CompileFailure> make_engine() {
  if (!native_target_ready()) return std::unexpected(CompileFailure{errc::jit_target, "no native target"});
  auto host = llvm::orc::JITTargetMachineBuilder::detectHost();
  if (!host) return std::unexpected(failure(errc::jit_target, host.takeError()));
  // The builder takes a copy, so *host is still whole when the Engine takes it over below.
  auto jit = llvm::orc::LLJITBuilder().setJITTargetMachineBuilder(*host).create();
  if (!jit) return std::unexpected(failure(errc::jit_target, jit.takeError()));

  // Failures reach callers as Errors from addObjectFile and lookup; the
  // session's own report of them would only print.
  (*jit)->getExecutionSession().setErrorReporter([](llvm::Error error) { llvm::consumeError(std::move(error)); });
  // Never destroyed: kernels anywhere in the process may still point into it.
  auto* engine = new Engine(std::move(*jit), std::move(*host));
  std::string features;
  for (auto const& [name, enabled] : llvm::sys::getHostCPUFeatures()) {
    if (!enabled) continue;
    // Builds a list such as "+avx,+avx2"; disabled features are left out.
    if (!features.empty()) features += ',';
    features += '+';
    features += name.str();
    if (name == "avx2") engine->avx2 = true;
    if (name == "avx512f") engine->avx512 = true;
    if (name == "avx" && engine->native_lanes < 4) engine->native_lanes = 4;
  }
  // A 512-bit register holds 8 doubles, a 256-bit one 4. Setting this after the loop keeps the
  // result independent of the order in which the map yields its features.
  if (engine->avx512) engine->native_lanes = 8;
  engine->identity = zuv::format("{} {} {} LLVM {}", llvm::sys::getProcessTriple(), llvm::sys::getHostCPUName().str(),
                                 features, LLVM_VERSION_STRING);
  return engine;
}

// What a kernel's keepalive owns: its JITDylib and the tracker of its code.
class Residence {
 public:
  Residence(Engine& engine, llvm::orc::JITDylib& dylib)
      : engine_(engine), dylib_(dylib), tracker_(dylib.createResourceTracker()) {
    ++engine_.resident;
  }
  Residence(Residence const&) = delete;
  Residence& operator=(Residence const&) = delete;
  // Once the process is exiting the code is left where it is. The session's
  // pool keeps every symbol name it has interned, also when nothing refers to
  // it any more; those are dropped here, or each kernel's names would stay.
  ~Residence() {
    // Held to the end of the destructor, so an exit that begins meanwhile waits at the gate until
    // the removal is done.
    GatePass const pass;
    if (!pass) return;
    auto& session = engine_.jit->getExecutionSession();
    // The order matters: the code goes first, then its dylib, and only then are the symbol names
    // they referred to dead and can be cleared. A destructor has nobody to report to, so errors
    // are consumed.
    llvm::consumeError(tracker_->remove());
    llvm::consumeError(session.removeJITDylib(dylib_));
    session.getSymbolStringPool()->clearDeadEntries();
    --engine_.resident;
  }
  llvm::orc::ResourceTrackerSP const& tracker() const { return tracker_; }

 private:
  Engine& engine_;
  // The session owns the dylib; this reference is good until removeJITDylib.
  llvm::orc::JITDylib& dylib_;
  llvm::orc::ResourceTrackerSP tracker_;
};

}  // namespace

std::expected<Engine*, CompileFailure> engine() {
  static std::expected<Engine*, CompileFailure> const made = make_engine();
  return made;
}

// Each early return leaves vector_ empty, and call_once does not run the lambda again, so a
// library that failed to load stays null for the life of the process.
VectorLibrary const* Engine::vector_library() {
  std::call_once(vector_once_, [this] {
    constexpr char const* name = "libmvec.so.1";
    std::string error;
    auto library = llvm::sys::DynamicLibrary::getPermanentLibrary(name, &error);
    if (!library.isValid()) return;
    auto generator = llvm::orc::DynamicLibrarySearchGenerator::Load(name, jit->getDataLayout().getGlobalPrefix());
    if (!generator) {
      llvm::consumeError(generator.takeError());
      return;
    }
    // Dylib names must be unique within a session; call_once sees to it that this one is created
    // once.
    auto& dylib = jit->getExecutionSession().createBareJITDylib("zuv_libmvec");
    dylib.addGenerator(std::move(*generator));
    vector_ = VectorLibrary{library, &dylib};
  });
  return vector_ ? &*vector_ : nullptr;
}

std::expected<Linked, CompileFailure> link_object(Engine& engine, std::span<std::string_view const> objects,
                                                  std::string_view link, VectorLibrary const* vectors,
                                                  errc add_failure, errc lookup_failure) {
  auto& session = engine.jit->getExecutionSession();
  // The atomic increment gives concurrent callers different ids, so the same object linked twice
  // lands in, say, zuv_kernel_dylib_0 and zuv_kernel_dylib_1.
  std::uint64_t const id = engine.next_id++;
  auto& dylib = session.createBareJITDylib(zuv::format("zuv_kernel_dylib_{}", id));
  // Made before the first step that can fail, so that every error return below releases the dylib.
  auto residence = std::make_shared<Residence>(engine, dylib);
  if (auto process = engine.jit->getProcessSymbolsJITDylib()) {
    dylib.addToLinkOrder(*process);
  } else if (auto generator = llvm::orc::DynamicLibrarySearchGenerator::GetForCurrentProcess(
                 engine.jit->getDataLayout().getGlobalPrefix())) {
    dylib.addGenerator(std::move(*generator));
  } else {
    return std::unexpected(failure(add_failure, generator.takeError()));
  }
  // Comes after the process symbols in the link order, so a name found in both resolves to the
  // process's own.
  if (vectors != nullptr) dylib.addToLinkOrder(*vectors->dylib);

  for (std::size_t part = 0; part < objects.size(); ++part) {
    // The JIT keeps the buffer, while `objects` only views the caller's bytes, hence the copy.
    auto buffer = llvm::MemoryBuffer::getMemBufferCopy(llvm::StringRef(objects[part].data(), objects[part].size()),
                                                       zuv::format("zuv_kernel_object_{}_{}", id, part));
    if (auto error = engine.jit->addObjectFile(residence->tracker(), std::move(buffer)))
      return std::unexpected(failure(add_failure, std::move(error)));
  }
  // Adding an object only registers its symbols. The lookup links them, so parts may refer to each
  // other whatever their order, and an unresolved symbol shows up here as `lookup_failure`.
  auto address = engine.jit->lookup(dylib, llvm::StringRef(link.data(), link.size()));
  if (!address) return std::unexpected(failure(lookup_failure, address.takeError()));
  return Linked{address->toPtr<KernelEntry>(), std::move(residence)};
}

}  // namespace zuv::jit
