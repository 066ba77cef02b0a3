// The operand relation of a graph: one vertex per node, one edge from each node
// to each of its operands, the edge property being the operand's position
// (0 for a, 1 for b, 2 for c). Rows list a node's operands in operand order.
#pragma once

#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <cstddef>

namespace zuv::rt {

using GraphEdges = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, unsigned,
                                                      boost::no_property, std::size_t, std::size_t>;

}  // namespace zuv::rt
