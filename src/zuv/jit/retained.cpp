/*
 * Turns the kernels held in an equation's slots into records for saving, and links a matching
 * record into a freshly built program. Both directions depend on graph_digest giving the same
 * value for the same program bytes. Collecting only reads the slots; adopting needs a slot whose
 * program is already built and a request with a compiler, and replaces that program.
 */
#include "zuv/jit/retained.h"

#include <cstddef>

#include "zuv/io/fnv.h"
#include "zuv/jit/kernel_slot.h"
#include "zuv/jit/program_bytes.h"
#include "zuv/lib/runtime.h"

namespace zuv::jit {

std::uint64_t graph_digest(rt::Graph<double> const& graph) {
  io::Fnv1a64 h;
  program_bytes(graph, h);
  return h.value();
}

std::vector<RetainedObject> collect_retained(std::span<KernelSlot const> slots, Options const& options,
                                             Compiler const* compiler) {
  std::vector<RetainedObject> objects;
  if (compiler == nullptr) return objects;
  if (options.backend != Backend::COMPILE && options.backend != Backend::ADAPT) return objects;
  // The index is the want's number, so `slots` must be ordered by rt::Want.
  for (std::size_t want = 0; want < slots.size(); ++want) {
    Program const& program = slots[want].program;
    if (!program || !program->kernel) continue;
    Kernel const& kernel = *program->kernel;
    if (!kernel.object || kernel.object->empty()) continue;
    rt::Graph<double> const& graph = *program->graph;
    KernelLabel const label{.want = static_cast<rt::Want>(want), .codegen = kernel.codegen};
    std::string_view const symbol = kernel.symbol ? std::string_view(*kernel.symbol) : std::string_view();
    objects.push_back(RetainedObject{.want = static_cast<std::uint8_t>(want),
                                     .symbol = compiler->seal(*kernel.object, symbol, graph, label),
                                     .host = std::string(compiler->host_identity()),
                                     .digest = graph_digest(graph),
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
  // A long program may be built at lower levels than the options state, so records are compared
  // with the levels it would really be compiled at.
  Codegen const codegen = build_levels(graph.instructions.size(), request.options.codegen);
  for (RetainedObject const& object : request.objects) {
    if (object.want != static_cast<std::uint8_t>(want) || object.digest != digest || object.host != host ||
        !(object.codegen == codegen) || object.code.empty())
      continue;
    auto adopted = compiler.adopt(object.code, object.symbol, graph, {.want = want, .codegen = object.codegen});
    if (!adopted) return false;
    // Programs are shared and const, so the kernel goes into a copy; whoever still holds the old
    // program keeps it unchanged. The copy shares the same graph.
    auto program = std::make_shared<rt::detail::Compiled<double>>(*slot.program);
    program->kernel = std::move(*adopted);
    program->kernel_level = object.codegen.codegen_level;
    slot.program = std::move(program);
    slot.decided = true;
    return true;
  }
  return false;
}

}  // namespace zuv::jit
