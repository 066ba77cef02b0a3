#include "zuv/rt/graph.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

namespace zuv::rt {

namespace {

// A set of arena nodes, one bit each, with the rank of every node in it.
class NodeSet {
 public:
  explicit NodeSet(std::size_t nodes) : words_((nodes + 63) / 64) {}

  void insert(std::uint32_t node) { words_[node / 64] |= bit(node); }

  // Adds every node a member needs, given the arena: one descending pass
  // suffices because operands precede their users. Reads only the members.
  void close(std::vector<Node> const& nodes) {
    for (std::size_t w = words_.size(); w-- > 0;) {
      // The word in a register, joined by operands that fall in it.
      std::uint64_t word = words_[w];
      while (word != 0) {
        std::size_t const b = 63 - static_cast<std::size_t>(std::countl_zero(word));
        word &= ~(std::uint64_t{1} << b);
        Node const& node = nodes[w * 64 + b];
        std::uint32_t const operand[3] = {node.a, node.b, node.c};
        for (unsigned j = 0; j < arity(node.op); ++j) {
          insert(operand[j]);
          if (operand[j] / 64 == w) word |= bit(operand[j]);
        }
      }
    }
  }

  // Numbers the members from 0 in ascending order; returns them in that order.
  std::vector<std::uint32_t> number() {
    before_.resize(words_.size());
    std::uint32_t count = 0;
    for (std::size_t w = 0; w < words_.size(); ++w) {
      before_[w] = count;
      count += static_cast<std::uint32_t>(std::popcount(words_[w]));
    }
    std::vector<std::uint32_t> members;
    members.reserve(count);
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
        members.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
      }
    }
    return members;
  }

  // The number of a member, once numbered.
  std::uint32_t rank(std::uint32_t node) const {
    return before_[node / 64] + static_cast<std::uint32_t>(std::popcount(words_[node / 64] & (bit(node) - 1)));
  }

 private:
  static std::uint64_t bit(std::uint32_t node) { return std::uint64_t{1} << (node % 64); }

  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> before_;  // members in the words before
};

// The operand edges of the kept nodes, walked in slot order and operand order
// (the order the sorted-edges constructor wants) without being stored: each
// step yields (node, operand) in slots and the operand's position.
class OperandWalk {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = std::pair<std::uint32_t, std::uint32_t>;
  using difference_type = std::ptrdiff_t;
  using pointer = value_type const*;
  using reference = value_type const&;

  OperandWalk(std::vector<Node> const& arena, std::span<std::uint32_t const> kept, NodeSet const& set,
              std::uint32_t from)
      : arena_(&arena), kept_(kept), set_(&set), edge_{from, 0} {
    settle();
  }

  reference operator*() const { return edge_; }
  pointer operator->() const { return &edge_; }
  unsigned position() const { return position_; }
  OperandWalk& operator++() {
    ++position_;
    settle();
    return *this;
  }
  friend bool operator==(OperandWalk const& x, OperandWalk const& y) {
    return x.edge_.first == y.edge_.first && x.position_ == y.position_;
  }

 private:
  // On the next edge from here, or at the end.
  void settle() {
    for (; edge_.first < kept_.size(); ++edge_.first, position_ = 0) {
      Node const& node = (*arena_)[kept_[edge_.first]];
      if (position_ < arity(node.op)) {
        std::uint32_t const operand[3] = {node.a, node.b, node.c};
        edge_.second = set_->rank(operand[position_]);
        return;
      }
    }
  }

  std::vector<Node> const* arena_;
  std::span<std::uint32_t const> kept_;
  NodeSet const* set_;
  value_type edge_;
  unsigned position_ = 0;
};

// The positions of an OperandWalk's edges, stepped beside it.
class PositionWalk {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = unsigned;
  using difference_type = std::ptrdiff_t;
  using pointer = unsigned const*;
  using reference = unsigned;

  explicit PositionWalk(OperandWalk walk) : walk_(std::move(walk)) {}
  unsigned operator*() const { return walk_.position(); }
  PositionWalk& operator++() {
    ++walk_;
    return *this;
  }

 private:
  OperandWalk walk_;
};

void emit_instructions(Graph<double>& graph, bool contract) {
  auto const count = static_cast<std::uint32_t>(graph.nodes.size());
  graph.instructions.reserve(count);
  if (!contract) {
    for (std::uint32_t n = 0; n < count; ++n) graph.instructions.push_back({.target = n});
    return;
  }
  // A product that only feeds fused instructions is never needed on its own.
  // Users lie above their operands, so descending, whether a node is needed is
  // settled when it is reached: its instruction is made then, in one pass,
  // and the list turned round at the end.
  std::vector<bool> needed(count);
  for (std::uint32_t r : graph.results) needed[r] = true;
  for (std::uint32_t n = count; n-- > 0;) {
    if (!needed[n]) continue;
    Instruction const instruction = match_fma(graph, n).value_or(Instruction{.target = n});
    if (instruction.fused()) {
      needed[instruction.a] = needed[instruction.b] = needed[instruction.c] = true;
    } else {
      for (std::uint32_t m : operands(graph.edges, n)) needed[m] = true;
    }
    graph.instructions.push_back(instruction);
  }
  std::ranges::reverse(graph.instructions);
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
  graph.arena_nodes = arena.nodes.size();

  NodeSet kept(arena.nodes.size());
  for (std::uint32_t r : graph.results) kept.insert(r);
  kept.close(arena.nodes);
  graph.origin = kept.number();
  for (std::uint32_t& r : graph.results) r = kept.rank(r);

  auto const count = static_cast<std::uint32_t>(graph.origin.size());
  graph.nodes.reserve(count);
  std::size_t edges = 0;
  for (std::uint32_t const i : graph.origin) {
    Node const& node = arena.nodes[i];
    graph.nodes.push_back({.op = node.op, .slot = node.slot, .value = node.value});
    edges += arity(node.op);
    // Every seed kept has an instruction of its own: only products and their
    // negations are ever left to fused instructions.
    if (node.op == Op::seed) graph.seed_count = std::max<std::uint64_t>(graph.seed_count, node.slot + 1ull);
  }
  OperandWalk const first(arena.nodes, graph.origin, kept, 0), last(arena.nodes, graph.origin, kept, count);
  graph.edges = GraphEdges(boost::edges_are_sorted, first, last, PositionWalk(first), count, edges);

  emit_instructions(graph, contract);
  return graph;
}

std::uint32_t slot_of(Graph<double> const& graph, std::uint32_t node) {
  auto const at = std::ranges::lower_bound(graph.origin, node);
  return static_cast<std::uint32_t>(at - graph.origin.begin());
}

GraphEdges operand_edges(std::span<Node const> nodes) {
  // Nodes in ascending order, their operands in operand order: the edges
  // arrive sorted by source and the rows come straight from them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::vector<unsigned> positions;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node const& node = nodes[i];
    std::uint32_t const operand[3] = {node.a, node.b, node.c};
    for (unsigned j = 0; j < arity(node.op); ++j) {
      edges.emplace_back(static_cast<std::uint32_t>(i), operand[j]);
      positions.push_back(j);
    }
  }
  return GraphEdges(boost::edges_are_sorted, edges.begin(), edges.end(), positions.begin(), nodes.size(),
                    edges.size());
}

std::optional<Instruction> match_fma(Graph<double> const& graph, std::uint32_t node) {
  if (graph.nodes[node].op != Op::add) return std::nullopt;
  auto const sum = operands(graph.edges, node);
  for (std::size_t k = 0; k < 2; ++k) {
    std::uint32_t product = sum[k];
    std::uint8_t negate = 0;
    if (graph.nodes[product].op == Op::neg) {
      product = operands(graph.edges, product)[0];
      negate = 1;
    }
    if (graph.nodes[product].op != Op::mul) continue;
    auto const factors = operands(graph.edges, product);
    return Instruction{.target = node, .a = factors[0], .b = factors[1], .c = sum[1 - k], .negate = negate};
  }
  return std::nullopt;
}

}  // namespace zuv::rt
