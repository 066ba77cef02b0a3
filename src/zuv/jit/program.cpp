/*
 * Builds a want's blocks in the arena, freezes them into an immutable graph and puts the resulting
 * program, still without a kernel, into the slot.
 */
#include "zuv/jit/program.h"

#include <utility>

#include "zuv/rt/make_graph.h"

namespace zuv::jit {

void make_program(rt::Builder<double>& arena, std::span<std::uint32_t const> outputs,
                  rt::DerivativeRecords& records, rt::Want want, bool contract, KernelSlot& slot) {
  rt::ProgramBlocks program = rt::build_blocks(arena, outputs, records, want);
  auto compiled = std::make_shared<rt::detail::Compiled<double>>();
  compiled->graph = std::make_shared<rt::Graph<double> const>(rt::make_graph(
      arena, std::move(program.blocks), std::move(program.coloring), std::move(program.pattern), contract));
  // Assigned last, so an exception above leaves the slot's program as it was.
  slot.program = std::move(compiled);
}

}  // namespace zuv::jit
