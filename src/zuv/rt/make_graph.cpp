#include "zuv/rt/make_graph.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "zuv/rt/mark_needed.h"

namespace zuv::rt {

namespace {

// The edges of the operand relation, made one at a time in node order and
// then operand order, which is the order the rows take them in: the rows are
// filled straight from the arena, with no list of edges stored on the way.
// Dereferenced, the walk gives the edge's operand position, so a second walk
// in step serves as the iterator over the edges' properties.
class OperandWalk {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = unsigned;
  using difference_type = std::ptrdiff_t;
  using pointer = std::pair<std::size_t, std::size_t> const*;
  using reference = unsigned;

  OperandWalk(std::vector<Node> const& nodes, std::size_t node) : nodes_(&nodes), edge_{node, 0} { settle(); }
  std::pair<std::size_t, std::size_t> const* operator->() const { return &edge_; }
  unsigned operator*() const { return position_; }
  OperandWalk& operator++() {
    ++position_;
    settle();
    return *this;
  }
  bool operator==(OperandWalk const& other) const {
    return edge_.first == other.edge_.first && position_ == other.position_;
  }

 private:
  void settle() {
    while (edge_.first < nodes_->size() && position_ >= arity((*nodes_)[edge_.first].op)) {
      ++edge_.first;
      position_ = 0;
    }
    if (edge_.first == nodes_->size()) return;
    Node const& node = (*nodes_)[edge_.first];
    edge_.second = position_ == 0 ? node.a : position_ == 1 ? node.b : node.c;
  }

  std::vector<Node> const* nodes_;
  std::pair<std::size_t, std::size_t> edge_;
  unsigned position_ = 0;
};

// GCC 12 sees Boost's row-start vector, sized at run time, as an array of one
// element once all of this is inlined, and warns of bounds it cannot reach.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
GraphEdges operand_edges(std::vector<Node> const& nodes) {
  std::size_t count = 0;
  for (Node const& node : nodes) count += arity(node.op);
  OperandWalk const first(nodes, 0);
  return GraphEdges(boost::edges_are_sorted, first, OperandWalk(nodes, nodes.size()), first, nodes.size(), count);
}
#pragma GCC diagnostic pop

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
  for (std::size_t i = 0; i < graph.live.size(); ++i) {
    if (graph.live[i]) graph.live_order.push_back(static_cast<std::uint32_t>(i));
  }
}

void emit_instructions(Graph<double>& graph, bool contract) {
  if (!contract) {
    graph.instructions.reserve(graph.live_order.size());
    for (std::uint32_t n : graph.live_order) graph.instructions.push_back({.target = n});
    return;
  }
  // A product that only feeds fused instructions is never needed on its own.
  // Needed nodes are all live, so those met on the way down, each matched
  // once there, are the instructions in reverse order.
  std::vector<bool> needed = results_marked(graph);
  graph.instructions.reserve(graph.live_order.size());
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

  graph.nodes.reserve(arena.nodes.size());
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
