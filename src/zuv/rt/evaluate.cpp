#include "zuv/rt/evaluate.h"

#include <algorithm>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <mutex>
#include <numeric>
#include <span>

#include "zuv/rt/interpret.h"
#include "zuv/rt/interpret_batch.h"

namespace zuv::rt {

namespace {

// This thread's buffers, grown to the largest size needed and reused.
struct Scratch {
  std::vector<double> gathered;                              // the point
  boost::container::small_vector<std::uint8_t, 64> changed;  // by input
  std::vector<std::uint64_t> dirty;                          // a bit per instruction
};

// Out of line, so that the address is taken once per call: inlined, GCC
// recomputes a thread_local's address (a call into the TLS resolver, in a
// shared object) at every use, also inside loops.
[[gnu::noinline]] Scratch& this_thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The GIL is let go for the scope's life and taken back on the way out,
// also by an exception.
class WithoutGil {
 public:
  explicit WithoutGil(GilRelease gil) : gil_(gil), state_(gil.release ? gil.release() : nullptr) {}
  ~WithoutGil() {
    if (gil_.acquire) gil_.acquire(state_);
  }
  WithoutGil(WithoutGil const&) = delete;
  WithoutGil& operator=(WithoutGil const&) = delete;

 private:
  GilRelease gil_;
  void* state_;
};

bool same_owner(std::weak_ptr<Graph<double> const> const& x, std::shared_ptr<Graph<double> const> const& y) {
  return !x.owner_before(y) && !y.owner_before(x);
}

bool same_bits(double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); }

// Bit for bit: -0.0 is not +0.0, and a NaN equals only its own pattern.
bool same_point(std::span<double const> x, std::span<double const> y) {
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size_bytes()) == 0);
}

// Value k to the first element of the k-th column, the blocks in order.
void copy_out(std::span<double const> values, OutputBlocks const& outputs) {
  std::size_t k = 0;
  for (std::span<double* const> block : outputs) {
    for (double* column : block) column[0] = values[k++];
  }
}

// Calls f(slot) for every slot `instruction` reads, operands named twice twice.
template <class F>
void for_each_read(Graph<double> const& graph, Instruction const& instruction, F f) {
  if (instruction.fused()) {
    f(instruction.a);
    f(instruction.b);
    f(instruction.c);
    return;
  }
  for (std::size_t operand : operands(graph.edges, instruction.target)) f(operand);
}

// The input a `var` or `seed` node instruction reads, or `none`.
std::uint32_t input_read(Graph<double> const& graph, Instruction const& instruction) {
  if (instruction.fused()) return none;
  GraphNode const& node = graph.nodes[instruction.target];
  if (node.op == Op::var) return node.slot;
  if (node.op == Op::seed) return static_cast<std::uint32_t>(graph.symbols.size()) + node.slot;
  return none;
}

// Re-runs the instructions reachable from the changed inputs, in ascending
// order, over the entry's slots of the stored point. Every edge runs from a
// lower instruction to a higher one, so a single ascending sweep evaluates
// the lowest marked instruction and marks what reads it, until none is left.
// Only the outputs whose instructions ran are written.
void interpret_dirty(std::shared_ptr<Graph<double> const> const& graph_ptr, LastValueEntry& entry,
                     DependencyIndex& index, std::span<double const> point, Scratch& buffers, GilRelease gil) {
  Graph<double> const& graph = *graph_ptr;
  if (!same_owner(index.graph, graph_ptr)) build_dependency_index(graph_ptr, index);
  WithoutGil const released(gil);
  std::uint8_t const* const changed = buffers.changed.data();
  std::vector<std::uint64_t>& dirty = buffers.dirty;
  dirty.assign((graph.instructions.size() + 63) / 64, 0);
  auto const mark = [words = dirty.data()](std::uint64_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); };
  for (std::size_t k = 0; k < point.size(); ++k) {
    if (!changed[k]) continue;
    for (std::uint32_t e = index.input_offsets[k]; e < index.input_offsets[k + 1]; ++e) mark(index.input_targets[e]);
  }
  std::span<Instruction const> const instructions = graph.instructions;
  double* const slots = entry.slots.data();
  double* const outputs = entry.outputs.data();
  for (std::size_t w = 0; w < dirty.size(); ++w) {
    while (std::uint64_t const bits = dirty[w]) {
      dirty[w] = bits & (bits - 1);
      std::size_t const i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      interpret_one(graph, point.data(), instructions.subspan(i, 1), slots);
      for (std::uint64_t e = index.row_offsets[i]; e < index.row_offsets[i + 1]; ++e) mark(index.row_targets[e]);
      for (std::uint32_t r = index.result_offsets[i]; r < index.result_offsets[i + 1]; ++r) {
        outputs[index.result_targets[r]] = slots[instructions[i].target];
      }
    }
  }
}

}  // namespace

std::size_t want_columns(Want want, std::size_t symbols, std::size_t outputs) {
  switch (want) {
    case Want::Jvp:
    case Want::Hvp: return 2 * symbols;
    case Want::Vjp: return symbols + outputs;
    default: return symbols;
  }
}

bool columns_fit(Graph<double> const& graph, Want want, std::size_t outputs_count, std::size_t columns,
                 OutputBlocks const& outputs) {
  // A program from a graph file might read seeds its want does not supply.
  if (columns != want_columns(want, graph.symbols.size(), outputs_count) || graph.input_count() > columns) return false;
  return outputs[0].size() == graph.value_count && outputs[1].size() == graph.partial_count &&
         outputs[2].size() == graph.second_count;
}

void evaluate_uncached(detail::Compiled<double> const& program, InputColumns inputs, OutputBlocks const& outputs,
                       std::size_t points, GilRelease gil) {
  WithoutGil const released(gil);
  if (jit::KernelEntry const entry = program.entry()) {
    entry(inputs.data(), outputs[0].data(), outputs[1].data(), outputs[2].data(), points);
  } else {
    interpret_batch(*program.graph, inputs, outputs, points);
  }
}

void evaluate_cached(detail::Compiled<double> const& program, LastValueEntry& entry, DependencyIndex& index,
                     InputColumns inputs, OutputBlocks const& outputs, GilRelease gil) {
  Graph<double> const& graph = *program.graph;
  jit::KernelEntry const kernel = program.entry();
  std::size_t const input_count = graph.input_count();
  std::size_t const output_count = graph.results.size();
  std::size_t const slot_count = kernel ? 0 : graph.nodes.size();
  auto const same_key = [&] {
    return entry.input_count == input_count && entry.output_count == output_count &&
           entry.slot_count == slot_count && same_owner(entry.graph, program.graph);
  };

  Scratch& buffers = this_thread_scratch();
  if (buffers.gathered.size() < input_count) {
    buffers.gathered.resize(input_count);
    buffers.changed.resize(input_count);
  }
  std::span<double> const point(buffers.gathered.data(), input_count);
  for (std::size_t k = 0; k < input_count; ++k) point[k] = inputs[k][0];

  {
    std::shared_lock const shared(entry.lock, std::try_to_lock);
    if (!shared.owns_lock()) return evaluate_uncached(program, inputs, outputs, 1, gil);
    if (same_key() && entry.valid && same_point(entry.point, point)) return copy_out(entry.outputs, outputs);
  }
  std::unique_lock const exclusive(entry.lock, std::try_to_lock);
  if (!exclusive.owns_lock()) return evaluate_uncached(program, inputs, outputs, 1, gil);

  if (!same_key()) {
    entry.input_count = input_count;
    entry.output_count = output_count;
    entry.slot_count = slot_count;
    entry.graph = program.graph;
    entry.valid = false;
    entry.point.resize(input_count);
    entry.outputs.resize(output_count);
    entry.slots.resize(slot_count);
  }
  if (entry.valid && same_point(entry.point, point)) return copy_out(entry.outputs, outputs);
  // A kernel's entry keeps no slots to update: it computes afresh.
  bool const incremental = entry.valid && slot_count != 0;
  if (incremental) {
    // Local pointers: stores to bytes could alias anything, vectors included.
    std::uint8_t* const changed = buffers.changed.data();
    double const* const stored = entry.point.data();
    for (std::size_t k = 0; k < input_count; ++k) changed[k] = !same_bits(stored[k], point[k]);
  }
  // From here until the point is stored the slots and outputs may disagree with it.
  entry.valid = false;
  if (incremental) {
    interpret_dirty(program.graph, entry, index, point, buffers, gil);
  } else if (kernel) {
    {
      WithoutGil const released(gil);
      kernel(inputs.data(), outputs[0].data(), outputs[1].data(), outputs[2].data(), 1);
    }
    std::size_t k = 0;
    for (std::span<double* const> block : outputs) {
      for (double const* column : block) entry.outputs[k++] = column[0];
    }
  } else {
    {
      WithoutGil const released(gil);
      interpret_one(graph, point.data(), graph.instructions, entry.slots.data());
    }
    for (std::size_t k = 0; k < output_count; ++k) entry.outputs[k] = entry.slots[graph.results[k]];
  }
  if (!kernel) copy_out(entry.outputs, outputs);
  std::ranges::copy(point, entry.point.begin());
  entry.valid = true;
}

void build_dependency_index(std::shared_ptr<Graph<double> const> const& graph_ptr, DependencyIndex& index) {
  Graph<double> const& graph = *graph_ptr;
  std::span<Instruction const> const instructions = graph.instructions;
  std::size_t const count = instructions.size();
  std::vector<std::uint32_t> producer(graph.nodes.size(), none);
  for (std::size_t i = 0; i < count; ++i) producer[instructions[i].target] = static_cast<std::uint32_t>(i);

  // Counting sort by producer for the edges, by input for the readers.
  index.row_offsets.assign(count + 1, 0);
  index.input_offsets.assign(graph.input_count() + 1, 0);
  for (Instruction const& instruction : instructions) {
    if (std::uint32_t const input = input_read(graph, instruction); input != none) {
      ++index.input_offsets[input + 1];
      continue;
    }
    for_each_read(graph, instruction, [&](std::size_t slot) {
      if (producer[slot] != none) ++index.row_offsets[producer[slot] + 1];
    });
  }
  std::partial_sum(index.row_offsets.begin(), index.row_offsets.end(), index.row_offsets.begin());
  std::partial_sum(index.input_offsets.begin(), index.input_offsets.end(), index.input_offsets.begin());

  index.row_targets.resize(index.row_offsets.back());
  index.input_targets.resize(index.input_offsets.back());
  std::vector<std::uint64_t> row_next(index.row_offsets.begin(), index.row_offsets.end() - 1);
  std::vector<std::uint32_t> input_next(index.input_offsets.begin(), index.input_offsets.end() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    Instruction const& instruction = instructions[i];
    if (std::uint32_t const input = input_read(graph, instruction); input != none) {
      index.input_targets[input_next[input]++] = static_cast<std::uint32_t>(i);
      continue;
    }
    for_each_read(graph, instruction, [&](std::size_t slot) {
      if (producer[slot] != none) index.row_targets[row_next[producer[slot]]++] = i;
    });
  }
  index.result_offsets.assign(count + 1, 0);
  for (std::uint32_t const node : graph.results) ++index.result_offsets[producer[node] + 1];
  std::partial_sum(index.result_offsets.begin(), index.result_offsets.end(), index.result_offsets.begin());
  index.result_targets.resize(graph.results.size());
  std::vector<std::uint32_t> result_next(index.result_offsets.begin(), index.result_offsets.end() - 1);
  for (std::size_t k = 0; k < graph.results.size(); ++k) {
    index.result_targets[result_next[producer[graph.results[k]]]++] = static_cast<std::uint32_t>(k);
  }
  index.instruction_count = count;
  index.graph = graph_ptr;
}

}  // namespace zuv::rt
