/*
 * Decides, each time a want's program is asked for, whether to go on with the current one, start a
 * build or install a finished kernel. kernel_request settles the options and the compiler;
 * acquire_kernel then counts points, makes the program on first use, harvests a ready build and
 * lets adapt choose the next. What is remembered between calls lives in the KernelSlot.
 */
#include "zuv/jit/kernel_slot.h"

#include <limits>
#include <utility>

namespace zuv::jit {

namespace {

bool compiles(Backend backend) { return backend == Backend::COMPILE || backend == Backend::ADAPT; }

void start_compilation(KernelSlot& slot, KernelRequest const& request, Codegen const& levels) {
  Options options = request.options;
  options.codegen = levels;
  slot.pending = request.compiler->compile_async(slot.program->graph, options);
  // Kept beside the future because harvest_kernel compares it with the installed kernel's level.
  slot.pending_level = levels.codegen_level;
}

std::size_t instructions(KernelSlot const& slot) { return slot.program->graph->instructions.size(); }

// At or past the threshold: what adapt_request asks for now (adapt.h).
void adapt(KernelSlot& slot, KernelRequest const& request) {
  if (request.compiler == nullptr) {
    slot.decided = true;
    return;
  }
  // One build at a time: the next choice waits until this one has been harvested.
  if (slot.pending.valid()) return;
  AdaptRequest const next = adapt_request(instructions(slot), slot.interpreted, request.options.codegen, slot.interim);
  if (next.levels) {
    start_compilation(slot, request, *next.levels);
    slot.interim = !next.final;
  }
  slot.decided = next.final;
}

// Saturates: a count that has passed every threshold stays past it.
std::uint64_t add_points(std::uint64_t seen, std::uint64_t n) {
  // Compares with the room left, so the sum cannot wrap: at 3 below the maximum, adding 5 gives
  // the maximum.
  return n > std::numeric_limits<std::uint64_t>::max() - seen ? std::numeric_limits<std::uint64_t>::max() : seen + n;
}

}  // namespace

KernelRequest kernel_request(Options const& options, std::span<RetainedObject const> objects,
                             CompilerInstance* compilers) {
  KernelRequest request{options, objects, nullptr};
  Lanes& lanes = request.options.codegen.lanes;
  // Changes the request's own copy of the options. A call of fewer than 8 points cannot fill lanes
  // of 8, so an unstated width becomes 1.
  if (!lanes.stated() && options.points < 8) lanes.width_ = 1;
  // get may have to make the compiler, so it is called only for backends that compile.
  if (compilers != nullptr && compiles(options.backend)) request.compiler = compilers->get();
  return request;
}

Program acquire_kernel(KernelSlot& slot, rt::Want want, std::uint64_t points, KernelRequest const& request,
                       ProgramMaker make) {
  Options const& options = request.options;
  bool const adapting = options.backend == Backend::ADAPT && request.compiler != nullptr;
  bool const counting = points > 0 && adapting && !slot.decided;
  bool crossed = false;
  if (counting) {
    slot.points_seen = add_points(slot.points_seen, points);
    crossed = slot.points_seen >= options.warm_points;
  }
  bool const built = !slot.program;
  if (built) {
    make(slot, want, request);
    build_program(slot, want, request);
  }
  if (counting) {
    // Needs the program's graph, so it follows the build step, and it precedes adapt so that this
    // call's points count in the forecast.
    if (!slot.cost) slot.cost = interpret_cost(*slot.program->graph);
    slot.interpreted += interpret_seconds(*slot.cost, points);
  }
  if (!built && !crossed && !(slot.pending.valid() && slot.pending.ready())) return slot.program;
  // Must come before adapt, which does nothing while a build is pending.
  if (slot.pending.valid() && slot.pending.ready()) harvest_kernel(slot);
  if (options.backend == Backend::ADAPT && !slot.decided && slot.points_seen >= options.warm_points)
    adapt(slot, request);
  return slot.program;
}

void build_program(KernelSlot& slot, rt::Want want, KernelRequest const& request) {
  if (request.compiler == nullptr) return;
  // A retained object that is adopted spares the compilation.
  if (adopt_retained(slot, want, request)) return;
  if (request.options.backend == Backend::COMPILE)
    start_compilation(slot, request, build_levels(instructions(slot), request.options.codegen));
}

void harvest_kernel(KernelSlot& slot) {
  // Cleared first: a result, or an exception, is taken exactly once.
  KernelFuture const finished = std::exchange(slot.pending, {});
  KernelResult const& result = finished.get();
  if (!result || result->entry == nullptr) return;
  Program const& current = slot.program;
  // A kernel is replaced only by one of a higher level; with none installed, any level is taken.
  if (current->entry() != nullptr && current->kernel_level >= slot.pending_level) return;
  // Works on a copy, so callers still holding the old program see no change.
  auto installed = std::make_shared<rt::detail::Compiled<double>>(*current);
  installed->kernel = *result;
  installed->kernel_level = slot.pending_level;
  slot.program = std::move(installed);
}

}  // namespace zuv::jit
