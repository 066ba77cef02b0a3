// Compiled kernels carried across processes inside graph files. Each record is
// a kernel's object code with the keys under which it may be reused: the want,
// the host the code was built for, the digest of the program it computes and
// the code-generation settings it was compiled under. A record that does not
// match on every key is never handed to the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zuv/jit/options.h"
#include "zuv/rt/graph.h"
#include "zuv/rt/want.h"

namespace zuv::jit {

struct RetainedObject {
  std::uint8_t want = 0;  // a zuv::rt::Want; a file may hold any byte here
  std::string symbol;     // the kernel's link name and its MAC (Compiler::seal)
  std::string host;       // Compiler::host_identity of the saving process
  std::uint64_t digest = 0;  // graph_digest of the want's program
  Codegen codegen;
  std::vector<std::byte> code;

  friend bool operator==(RetainedObject const&, RetainedObject const&) = default;
};

// FNV-1a 64 over program_bytes: what a kernel computes, every operand of
// every instruction included.
std::uint64_t graph_digest(rt::Graph<double> const& graph);

class Compiler;
struct KernelSlot;
struct KernelRequest;

// What `save` stores: for each want in order whose program carries a kernel
// with object code, one record sealed under the code-generation settings the
// kernel was made under (the request's, with the one-lane rule), which may differ
// from the equation's if a field was changed since. Nothing without a
// compiler or unless `options` compile (COMPILE, ADAPT); a kernel still
// pending is not there yet.
std::vector<RetainedObject> collect_retained(std::span<KernelSlot const> slots, Options const& options,
                                             Compiler const* compiler);

// Run right after a want's program has been built, when the request has a
// compiler: links the first of the request's objects made for this want, this
// program, this host and the request's code-generation settings (at the levels
// the program is built at, build_levels), if its MAC
// says so too (the labels alone are the file's word). One attempt:
// if linking fails, no later object is tried and the want compiles as usual.
// On success the slot's program carries the kernel and the slot is decided.
bool adopt_retained(KernelSlot& slot, rt::Want want, KernelRequest const& request);

}  // namespace zuv::jit
