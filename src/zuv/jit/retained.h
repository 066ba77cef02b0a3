// Compiled kernels carried across processes inside graph files. Each record is
// a kernel's object code with the keys under which it may be reused: the want,
// the host the code was built for, the digest of the program it computes and
// the code-generation settings it was compiled under. A record that does not
// match on every key is never handed to the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zuv/jit/options.h"
#include "zuv/rt/graph.h"

namespace zuv::jit {

struct RetainedObject {
  std::uint8_t want = 0;  // a zuv::rt::Want; a file may hold any byte here
  std::string symbol;     // the kernel's symbol name
  std::string host;       // Compiler::host_identity of the saving process
  std::uint64_t digest = 0;  // graph_digest of the want's program
  Codegen codegen;
  std::vector<std::byte> code;

  friend bool operator==(RetainedObject const&, RetainedObject const&) = default;
};

// FNV-1a 64 over what a kernel computes: the input and block sizes, and per
// instruction its target's operation, constant, slot and operands (read from
// `edges`), then the results. The instruction's own fused fields are left
// out: two programs with the same digest compute the same values.
std::uint64_t graph_digest(rt::Graph<double> const& graph);

}  // namespace zuv::jit
