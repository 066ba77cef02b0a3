#include "zuv/jit/retained.h"

#include <array>
#include <boost/range/iterator_range.hpp>
#include <cstddef>

#include "zuv/io/fnv.h"

namespace zuv::jit {

std::uint64_t graph_digest(rt::Graph<double> const& graph) {
  io::Fnv1a64 h;
  h.u64(graph.symbols.size());
  h.u64(graph.symbols.size() + graph.seed_count);
  h.u64(graph.value_count);
  h.u64(graph.partial_count);
  h.u64(graph.second_count);
  h.u64(graph.instructions.size());
  for (rt::Instruction const& instruction : graph.instructions) {
    std::uint32_t const t = instruction.target;
    rt::GraphNode const& node = graph.nodes[t];
    h.u32(t);
    h.u8(static_cast<std::uint8_t>(node.op));
    h.f64(node.value);
    h.u32(node.slot);
    std::array<std::uint32_t, 3> operand{rt::none, rt::none, rt::none};
    for (auto const& edge : boost::make_iterator_range(out_edges(std::size_t{t}, graph.edges))) {
      unsigned const position = graph.edges[edge];
      if (position < operand.size()) operand[position] = static_cast<std::uint32_t>(target(edge, graph.edges));
    }
    for (std::uint32_t const o : operand) h.u32(o);
  }
  for (std::uint32_t const r : graph.results) h.u32(r);
  return h.value();
}

}  // namespace zuv::jit
