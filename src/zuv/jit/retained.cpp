#include "zuv/jit/retained.h"

#include <array>
#include <boost/range/iterator_range.hpp>
#include <cstddef>

#include "zuv/io/fnv.h"
#include "zuv/jit/kernel_slot.h"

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

std::vector<RetainedObject> collect_retained(std::span<KernelSlot const> slots, Options const& options,
                                             Compiler const* compiler) {
  std::vector<RetainedObject> objects;
  if (compiler == nullptr) return objects;
  if (options.backend != Backend::COMPILE && options.backend != Backend::ADAPT) return objects;
  for (std::size_t want = 0; want < slots.size(); ++want) {
    Program const& program = slots[want].program;
    if (!program || !program->kernel) continue;
    Kernel const& kernel = *program->kernel;
    if (!kernel.object || kernel.object->empty()) continue;
    objects.push_back(RetainedObject{.want = static_cast<std::uint8_t>(want),
                                     .symbol = kernel.symbol ? *kernel.symbol : std::string(),
                                     .host = std::string(compiler->host_identity()),
                                     .digest = graph_digest(*program->graph),
                                     .codegen = kernel.codegen,
                                     .code = *kernel.object});
  }
  return objects;
}

bool adopt_retained(KernelSlot& slot, rt::Want want, KernelRequest const& request) {
  if (request.objects.empty()) return false;
  Compiler& compiler = *request.compiler;
  rt::Graph<double> const& graph = *slot.program->graph;
  std::string_view const host = compiler.host_identity();
  std::uint64_t const digest = graph_digest(graph);
  Codegen const& codegen = request.options.codegen;
  for (RetainedObject const& object : request.objects) {
    if (object.want != static_cast<std::uint8_t>(want) || object.digest != digest || object.host != host ||
        !(object.codegen == codegen) || object.code.empty())
      continue;
    auto adopted = compiler.adopt(object.code, object.symbol, kernel_shape(graph));
    if (!adopted) return false;
    auto program = std::make_shared<rt::detail::Compiled<double>>(*slot.program);
    program->kernel = std::move(*adopted);
    program->kernel->codegen = object.codegen;
    program->kernel_level = object.codegen.codegen_level;
    slot.program = std::move(program);
    slot.decided = true;
    return true;
  }
  return false;
}

}  // namespace zuv::jit
