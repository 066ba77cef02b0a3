// The process-wide JIT behind every Compiler: one LLJIT, made on first need and
// kept for the life of the process (kernels may outlive any Compiler object),
// the host it targets, and the linking of object code into it.
//
// Every kernel lives in a JITDylib of its own under its own ResourceTracker, so
// link names only need to be unique within one kernel: the same object adopted
// twice, or objects from other processes, never clash. The kernel's keepalive
// owns both; dropping its last copy frees the code.
#pragma once

#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/Support/DynamicLibrary.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "zuv/jit/kernel.h"

namespace zuv::jit {

// glibc's vector math library, when the process can load it.
struct VectorLibrary {
  llvm::sys::DynamicLibrary library;
  llvm::orc::JITDylib* dylib = nullptr;
};

struct Engine {
  Engine(std::unique_ptr<llvm::orc::LLJIT> jit, llvm::orc::JITTargetMachineBuilder host)
      : jit(std::move(jit)), host(std::move(host)) {}

  std::unique_ptr<llvm::orc::LLJIT> jit;
  llvm::orc::JITTargetMachineBuilder host;  // triple, CPU and features of this host
  std::string identity;                     // host_identity()
  unsigned native_lanes = 2;                // doubles in the widest native vector register
  bool avx2 = false;
  bool avx512 = false;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<std::size_t> resident{0};  // kernels whose code is linked

  // Loaded on first need; empty when it cannot be had.
  VectorLibrary const* vector_library();

 private:
  std::once_flag vector_once_;
  std::optional<VectorLibrary> vector_;
};

// The engine, created once; a failure to create it is remembered.
std::expected<Engine*, CompileFailure> engine();

struct Linked {
  KernelEntry entry = nullptr;
  std::shared_ptr<void const> keepalive;
};

// Links `objects`, the parts of one kernel, into a fresh JITDylib (also
// searching `vectors`, when given) and resolves `link`. A failure to add an
// object is reported as `add_failure`, one to resolve as `lookup_failure`;
// either frees what was added.
std::expected<Linked, CompileFailure> link_object(Engine& engine, std::span<std::string_view const> objects,
                                                  std::string_view link, VectorLibrary const* vectors,
                                                  errc add_failure, errc lookup_failure);

}  // namespace zuv::jit
