// The byte sequence that identifies what a want's program computes, fed to a
// sink with u8(), u32() and u64() (little-endian): the retained-object digest
// hashes it with FNV-1a, the kernel MAC takes it whole. Every value an
// instruction reads is named in it, fused operands included, so two programs
// with the same sequence compute the same results.
//
//   the symbol count; the input count (symbols and seeds); value_count,
//   partial_count, second_count; the instruction count      u64 each
//   per instruction: its target (u32); the target node's op (u8), value (its
//   IEEE-754 bits, u64) and slot (u32); the node's operands at positions 0, 1
//   and 2 as the edges give them (u32 each, 0xFFFFFFFF where none); then the
//   instruction's own a, b, c (u32 each) and negate (u8)
//   every result                                              u32 each
#pragma once

#include <array>
#include <bit>
#include <boost/range/iterator_range.hpp>
#include <cstddef>
#include <cstdint>

#include "zuv/rt/graph.h"

namespace zuv::jit {

template <class Sink>
void program_bytes(rt::Graph<double> const& graph, Sink& sink) {
  sink.u64(graph.symbols.size());
  sink.u64(graph.input_count());
  sink.u64(graph.value_count);
  sink.u64(graph.partial_count);
  sink.u64(graph.second_count);
  sink.u64(graph.instructions.size());
  for (rt::Instruction const& instruction : graph.instructions) {
    std::uint32_t const t = instruction.target;
    rt::GraphNode const& node = graph.nodes[t];
    sink.u32(t);
    sink.u8(static_cast<std::uint8_t>(node.op));
    sink.u64(std::bit_cast<std::uint64_t>(node.value));
    sink.u32(node.slot);
    std::array<std::uint32_t, 3> operand{rt::none, rt::none, rt::none};
    for (auto const& edge : boost::make_iterator_range(out_edges(std::size_t{t}, graph.edges))) {
      unsigned const position = graph.edges[edge];
      if (position < operand.size()) operand[position] = static_cast<std::uint32_t>(target(edge, graph.edges));
    }
    for (std::uint32_t const o : operand) sink.u32(o);
    sink.u32(instruction.a);
    sink.u32(instruction.b);
    sink.u32(instruction.c);
    sink.u8(instruction.negate);
  }
  for (std::uint32_t const r : graph.results) sink.u32(r);
}

}  // namespace zuv::jit
