#include "zuv/rt/make_graph.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "zuv/rt/mark_needed.h"

namespace zuv::rt {

namespace {

// Room for `count` elements, mapped in one call before the first write: the
// Graph of a large arena is a gigabyte or more of fresh memory, which would
// otherwise fault a page at a time.
template <class T>
void reserve_fresh(std::vector<T>& v, std::size_t count) {
  v.reserve(count);
  populate(v.data(), count * sizeof(T));
}

// The operand relation's rows, filled straight from the arena in node order
// and then operand order, which is the order the rows take the edges in. The
// arrays are Boost's own, filled here because its constructors write them
// before any advice could be given.
GraphEdges operand_edges(std::vector<Node> const& nodes) {
  std::size_t count = 0;
  for (Node const& node : nodes) count += arity(node.op);
  GraphEdges edges;
  auto& rows = edges.m_forward;
  rows.m_rowstart.clear();
  reserve_fresh(rows.m_rowstart, nodes.size() + 1);
  reserve_fresh(rows.m_column, count);
  reserve_fresh(rows.m_edge_properties, count);
  rows.m_rowstart.push_back(0);
  for (Node const& node : nodes) {
    std::uint32_t const operand[3] = {node.a, node.b, node.c};
    for (unsigned j = 0; j < arity(node.op); ++j) {
      rows.m_column.push_back(operand[j]);
      rows.m_edge_properties.push_back(j);
    }
    rows.m_rowstart.push_back(rows.m_column.size());
  }
  reserve_fresh(edges.m_vertex_properties, nodes.size());
  edges.m_vertex_properties.resize(nodes.size());
  return edges;
}

std::vector<bool> results_marked(Graph<double> const& graph) {
  std::vector<bool> marked(graph.nodes.size());
  for (std::uint32_t r : graph.results) marked[r] = true;
  return marked;
}

void mark_operands(Graph<double> const& graph, std::uint32_t node, auto mark) {
  for (std::size_t m : operands(graph.edges, node)) mark(m);
}

void find_live(Graph<double>& graph) {
  graph.live = results_marked(graph);
  mark_needed(graph.live, [&](std::uint32_t n, auto mark) { mark_operands(graph, n, mark); });
  reserve_fresh(graph.live_order, static_cast<std::size_t>(std::ranges::count(graph.live, true)));
  for (std::size_t i = 0; i < graph.live.size(); ++i) {
    if (graph.live[i]) graph.live_order.push_back(static_cast<std::uint32_t>(i));
  }
}

void emit_instructions(Graph<double>& graph, bool contract) {
  // Fused patterns leave fewer instructions than live nodes: mapped as written.
  graph.instructions.reserve(graph.live_order.size());
  if (!contract) {
    for (std::uint32_t n : graph.live_order) graph.instructions.push_back({.target = n});
    return;
  }
  // A product that only feeds fused instructions is never needed on its own.
  // Needed nodes are all live, so those met on the way down, each matched
  // once there, are the instructions in reverse order.
  std::vector<bool> needed = results_marked(graph);
  mark_needed(needed, [&](std::uint32_t n, auto mark) {
    auto const fused = match_fma(graph, n);
    if (fused) {
      mark(fused->a);
      mark(fused->b);
      mark(fused->c);
    } else {
      mark_operands(graph, n, mark);
    }
    graph.instructions.push_back(fused.value_or(Instruction{.target = n}));
  });
  std::ranges::reverse(graph.instructions);
}

std::uint64_t count_seeds(Graph<double> const& graph) {
  std::uint64_t count = 0;
  for (Instruction const& instruction : graph.instructions) {
    GraphNode const& node = graph.nodes[instruction.target];
    if (!instruction.fused() && node.op == Op::seed) count = std::max<std::uint64_t>(count, node.slot + 1ull);
  }
  return count;
}

}  // namespace

std::span<std::uint32_t const> result_block(Graph<double> const& graph, std::size_t block) {
  std::uint64_t const counts[3] = {graph.value_count, graph.partial_count, graph.second_count};
  std::uint64_t start = 0;
  for (std::size_t b = 0; b < block; ++b) start += counts[b];
  return std::span(graph.results).subspan(start, counts[block]);
}

Graph<double> make_graph(Builder<double> const& arena, ResultBlocks blocks, ColumnColoring coloring,
                         SparsePattern pattern, bool contract) {
  Graph<double> graph;
  graph.value_count = blocks.value.size();
  graph.partial_count = blocks.partial.size();
  graph.second_count = blocks.second.size();
  graph.results = std::move(blocks.value);
  graph.results.insert(graph.results.end(), blocks.partial.begin(), blocks.partial.end());
  graph.results.insert(graph.results.end(), blocks.second.begin(), blocks.second.end());
  graph.coloring = std::move(coloring);
  graph.pattern = std::move(pattern);
  graph.symbols = arena.names;

  reserve_fresh(graph.nodes, arena.nodes.size());
  for (Node const& node : arena.nodes) graph.nodes.push_back({node.op, node.value, node.slot});
  graph.edges = operand_edges(arena.nodes);

  find_live(graph);
  emit_instructions(graph, contract);
  graph.seed_count = count_seeds(graph);
  return graph;
}

std::optional<Instruction> match_fma(Graph<double> const& graph, std::uint32_t node) {
  if (graph.nodes[node].op != Op::add) return std::nullopt;
  auto const sum = operands(graph.edges, node);
  for (std::size_t k = 0; k < 2; ++k) {
    std::size_t product = sum[k];
    std::uint8_t negate = 0;
    if (graph.nodes[product].op == Op::neg) {
      product = operands(graph.edges, product)[0];
      negate = 1;
    }
    if (graph.nodes[product].op != Op::mul) continue;
    auto const factors = operands(graph.edges, product);
    return Instruction{.target = node,
                       .a = static_cast<std::uint32_t>(factors[0]),
                       .b = static_cast<std::uint32_t>(factors[1]),
                       .c = static_cast<std::uint32_t>(sum[1 - k]),
                       .negate = negate};
  }
  return std::nullopt;
}

}  // namespace zuv::rt
