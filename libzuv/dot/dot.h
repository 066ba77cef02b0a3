// A graph's nodes and operand edges as Graphviz DOT text.
//
// Each drawn node i is `n<i>` with its label and shape. Nodes that feed no
// result (not `live`) are drawn dashed and grey, and so are edges touching
// them. Edges go from a node to its operands and carry the operand position
// (0, 1, 2) as their label where the node's operand order matters. Only edges
// between drawn nodes are drawn.
//
// Labels may hold any bytes: quotes and backslashes are escaped, a newline
// breaks the line, `&` is written as `&amp;` (Graphviz would read entities),
// and control characters and bytes that are not UTF-8 show as \xHH.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zuv/rt/graph_edges.h"

namespace zuv::rt {

// Which nodes to draw: the live ones, or every node.
enum class Scope : std::uint8_t { live = 0, all = 1 };

struct DotNode {
  std::string label;
  std::string_view shape;  // a Graphviz shape name; empty for the default
  bool live = false;
  bool ordered = false;
};

// nodes[i] describes vertex i of edges; vertices without a DotNode are not drawn.
std::string to_dot(GraphEdges const& edges, std::span<DotNode const> nodes, Scope scope);

}  // namespace zuv::rt
