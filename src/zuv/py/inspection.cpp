// Looking at a want's program: its graph as DOT text, its instruction count.
// Both obtain the program as an evaluation would, so they may build it.
#include <string>
#include <vector>

#include "zuv/lib/runtime.h"
#include "zuv/py/equation.h"
#include "zuv/py/evaluate_want.h"
#include "zuv/py/registration.h"
#include "zuv/py/text.h"
#include "zuv/rt/format.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

// Every label starts with the node's index, so equal operations stay distinguishable: a var x at
// index 2 reads "2: x", a seed of slot 0 at index 4 reads "4: v[0]".
std::string label(rt::Graph<double> const& graph, std::size_t i) {
  rt::GraphNode const& node = graph.nodes[i];
  switch (node.op) {
    case rt::Op::constant: return zuv::format("{}: {}", i, zuv::shortest(node.value));
    case rt::Op::var: return zuv::format("{}: {}", i, graph.symbols[node.slot]);
    case rt::Op::seed: return zuv::format("{}: v[{}]", i, node.slot);
    // Listed without a default, so a compiler that checks enum switches can point out a new
    // operation.
    case rt::Op::neg: case rt::Op::abs: case rt::Op::sign: case rt::Op::sin: case rt::Op::cos: case rt::Op::exp:
    case rt::Op::tan: case rt::Op::log: case rt::Op::log10: case rt::Op::sqrt: case rt::Op::cbrt: case rt::Op::asin:
    case rt::Op::acos: case rt::Op::atan: case rt::Op::sinh: case rt::Op::cosh: case rt::Op::tanh:
    case rt::Op::asinh: case rt::Op::acosh: case rt::Op::atanh: case rt::Op::erf: case rt::Op::add:
    case rt::Op::mul: case rt::Op::div: case rt::Op::pow: case rt::Op::atan2: case rt::Op::hypot: case rt::Op::max:
    case rt::Op::min: case rt::Op::lt: case rt::Op::le: case rt::Op::select: break;
  }
  return zuv::format("{}: {}", i, rt::info(node.op).symbol);
}

pybind::str to_dot(PyEquation& eq, bool all) {
  jit::Program const program = want_program(eq, rt::Want::Jacobian);
  rt::Graph<double> const& graph = *program->graph;
  std::vector<bool> is_result(graph.nodes.size());
  for (std::uint32_t r : graph.results) is_result[r] = true;
  std::vector<rt::DotNode> nodes;
  nodes.reserve(graph.nodes.size());
  // Dead nodes are included so that position i here stays graph node i, the numbering the labels
  // use; liveness goes along and the scope is chosen at the end.
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    rt::Op const op = graph.nodes[i].op;
    // Being a result wins over being a leaf, so a constant that is itself an output gets the
    // double octagon, not a box.
    std::string_view const shape = is_result[i] ? "doubleoctagon" : rt::arity(op) == 0 ? "box" : "ellipse";
    nodes.push_back(rt::DotNode{label(graph, i), shape, graph.live[i], rt::ordered(op)});
  }
  return python_text(rt::to_dot(graph.edges, nodes, all ? rt::Scope::all : rt::Scope::live));
}

// Counts the program's instructions, not the graph nodes that to_dot walks, although Python sees
// it as "nodes".
std::size_t instruction_count(PyEquation& eq, rt::Want want) {
  return want_program(eq, want)->graph->instructions.size();
}

}  // namespace

// pybind11 converts the default want while def runs, so the Want type must be registered before
// this is called.
void register_inspection(pybind::class_<PyEquation>& cls) {
  cls.def("to_dot", &to_dot, pybind::kw_only(), pybind::arg("all") = false)
      .def("nodes", &instruction_count, pybind::kw_only(), pybind::arg("want") = rt::Want::Jacobian);
}

}  // namespace zuv::py
