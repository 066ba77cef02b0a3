#include "zuv/rt/evaluate.h"

#include <algorithm>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <span>
#include <utility>

#include "zuv/rt/clones.h"
#include "zuv/rt/internal_error.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/interpret_batch.h"
#include "zuv/rt/interpret_step.h"
#include "zuv/rt/parallel.h"
#include "zuv/rt/thread_buffer.h"

namespace zuv::rt {

namespace {

// This thread's buffers, grown to the largest size needed and reused.
struct Scratch {
  std::vector<std::uint32_t> changed;  // the inputs whose bits differ from the entry's point
  std::vector<std::uint64_t> dirty;    // a bit per instruction, all clear between sweeps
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

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The first input from `from` on whose first value differs from stored[k] bit
// for bit (-0.0 is not +0.0, a NaN equals only its own pattern); the input
// count when none does. Read straight from the columns: a hit copies nothing.
std::size_t first_difference(InputColumns inputs, double const* stored, std::size_t from) {
  std::size_t k = from;
  while (k < inputs.size() && bits(inputs[k][0]) == bits(stored[k])) ++k;
  return k;
}

// Stores into `stored` every input from `from` on that differs from it and
// lists it in `changed`, which has room for all; returns the end of the list.
std::uint32_t* store_changes(InputColumns inputs, double* stored, std::size_t from, std::uint32_t* changed) {
  for (std::size_t k = from; k < inputs.size(); ++k) {
    double const value = inputs[k][0];
    if (bits(value) == bits(stored[k])) continue;
    stored[k] = value;
    *changed++ = static_cast<std::uint32_t>(k);
  }
  return changed;
}

// Value k to the first element of the k-th column, the blocks in order.
void copy_out(std::span<double const> values, OutputBlocks const& outputs) {
  std::size_t k = 0;
  for (std::span<double* const> block : outputs) {
    for (double* column : block) column[0] = values[k++];
  }
}

// The input a `var` or `seed` node instruction reads, or `none`.
std::uint32_t input_read(Graph<double> const& graph, Instruction const& instruction) {
  if (instruction.fused()) return none;
  GraphNode const& node = graph.nodes[instruction.target];
  if (node.op == Op::var) return node.slot;
  if (node.op == Op::seed) return static_cast<std::uint32_t>(graph.symbols.size()) + node.slot;
  return none;
}

// Runs, in ascending order, the instructions reachable from the changed
// inputs over the slots of the stored point, writing the outputs whose
// instructions ran. Every edge runs from a lower instruction to a higher one,
// so one ascending sweep evaluates the lowest marked instruction and marks
// what reads it, until none is left; it clears every bit it visits. Built
// twice, as interpret_one is, for the hardware FMA.
ZUV_FMA_CLONES void sweep(Graph<double> const& graph, DependencyIndex const& index, double const* point,
                          std::span<std::uint32_t const> changed, std::uint64_t* dirty, double* slots,
                          double* outputs) {
  std::size_t first = SIZE_MAX, last = 0;  // the marked words lie between
  auto const mark = [&](std::uint64_t i) {
    dirty[i / 64] |= std::uint64_t{1} << (i % 64);
    last = std::max<std::size_t>(last, i / 64);
  };
  for (std::uint32_t const k : changed) {
    std::uint32_t const begin = index.input_offsets[k], end = index.input_offsets[k + 1];
    if (begin == end) continue;
    first = std::min<std::size_t>(first, index.input_targets[begin] / 64);
    for (std::uint32_t e = begin; e < end; ++e) mark(index.input_targets[e]);
  }
  Instruction const* const instructions = graph.instructions.data();
  for (std::size_t w = first; w <= last; ++w) {
    // The word in a register: readers in the same word join it there, so the
    // next index never waits for a store to the bit set.
    std::uint64_t word = std::exchange(dirty[w], 0);
    while (word != 0) {
      std::size_t const i = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
      word &= word - 1;
      interpret_step(graph, point, instructions[i], slots);
      for (std::uint64_t e = index.row_offsets[i]; e < index.row_offsets[i + 1]; ++e) {
        std::uint64_t const t = index.row_targets[e];
        if (t / 64 == w) {
          word |= std::uint64_t{1} << (t % 64);
        } else {
          mark(t);
        }
      }
      for (std::uint32_t r = index.result_offsets[i]; r < index.result_offsets[i + 1]; ++r) {
        outputs[index.result_targets[r]] = slots[instructions[i].target];
      }
    }
  }
}

// The entry's point already holds the new values, `changed` lists those that differ.
void interpret_dirty(std::shared_ptr<Graph<double> const> const& graph_ptr, LastValueEntry& entry,
                     DependencyIndex& index, std::span<std::uint32_t const> changed, Scratch& buffers,
                     GilRelease gil) {
  Graph<double> const& graph = *graph_ptr;
  if (!same_owner(index.graph, graph_ptr)) build_dependency_index(graph_ptr, index);
  std::size_t const words = (graph.instructions.size() + 63) / 64;
  std::uint64_t* const dirty = grown(buffers.dirty, words);
  WithoutGil const released(gil);
  sweep(graph, index, entry.point.data(), changed, dirty, entry.slots.data(), entry.outputs.data());
}

// All `points` points in this thread.
void evaluate_points(detail::Compiled<double> const& program, InputColumns inputs, OutputBlocks const& outputs,
                     std::size_t points) {
  if (jit::KernelEntry const entry = program.entry()) {
    entry(inputs.data(), outputs[0].data(), outputs[1].data(), outputs[2].data(), points);
  } else {
    interpret_batch(*program.graph, inputs, outputs, points);
  }
}

// Blocks of points start on multiples of this, so that every point of a block
// falls in the same vector pass of the kernel (or in its scalar tail) as in
// one call over all points: glibc's vector functions may differ from its
// scalar ones by some ulps. A width the options leave to the compiler is a
// power of two of at most 64 lanes; 8 keeps the interpreter's blocks whole.
std::size_t grain(detail::Compiled<double> const& program) {
  if (!program.kernel) return 8;
  std::size_t const lanes = program.kernel->codegen.lanes.width_;
  return lanes == 0 ? 64 : std::lcm(lanes, std::size_t{8});
}

// What one point costs, in the kernel's arithmetic instruction-points (about
// 0.07 ns each), the unit of block_points. Measured by bench/parallel_blocks.cpp
// on this host, one thread: an 8-lane arithmetic kernel takes 0.07 ns per
// instruction, input or result and the batched interpreter 0.44 ns, six times
// that; a C library call takes about 7 ns in the kernel and 10 ns in the
// interpreter (sin and exp: 0.87 and 1.53 ns per instruction-point over the
// whole program), some 100 and 150 units. A zeroed cell costs about what a
// result costs: one store per point.
std::size_t point_cost(detail::Compiled<double> const& program, ZeroRuns zeros) {
  Graph<double> const& graph = *program.graph;
  std::size_t const step = program.kernel ? 1 : 6;
  std::size_t const call = program.kernel ? 100 : 150;
  std::size_t cells = graph.input_count() + graph.results.size();
  for (ZeroCells const& run : zeros) cells += run.count;
  std::size_t cost = cells * step;
  for (Instruction const& instruction : graph.instructions) {
    cost += calls_library(graph, instruction) ? call : step;
  }
  return cost;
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

void zero_points(ZeroRuns zeros, std::size_t points, std::size_t first, std::size_t last) {
  for (ZeroCells const& run : zeros) {
    double* column = run.first;
    for (std::size_t k = 0; k < run.count; ++k, column += points) std::fill(column + first, column + last, 0.0);
  }
}

void evaluate_uncached(detail::Compiled<double> const& program, InputColumns inputs, OutputBlocks const& outputs,
                       ZeroRuns zeros, std::size_t points, GilRelease gil) {
  WithoutGil const released(gil);
  // Calls too small to split skip the cost's walk over the program.
  std::size_t const lanes = grain(program);
  std::size_t const block = points < 2 * lanes ? points : block_points(points, point_cost(program, zeros), lanes);
  if (block >= points) {
    zero_points(zeros, points, 0, points);
    return evaluate_points(program, inputs, outputs, points);
  }
  run_blocks(points, block, [&](std::size_t first, std::size_t last) {
    zero_points(zeros, points, first, last);
    boost::container::small_vector<double const*, 32> block_inputs(inputs.begin(), inputs.end());
    for (double const*& column : block_inputs) column += first;
    boost::container::small_vector<double*, 64> columns;
    for (std::span<double* const> b : outputs) {
      for (double* column : b) columns.push_back(column + first);
    }
    OutputBlocks block_outputs;
    double* const* next = columns.data();
    for (std::size_t b = 0; b < block_outputs.size(); ++b) {
      block_outputs[b] = {next, outputs[b].size()};
      next += outputs[b].size();
    }
    evaluate_points(program, {block_inputs.data(), block_inputs.size()}, block_outputs, last - first);
  });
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
  std::uint32_t* const change_list = grown(buffers.changed, input_count);
  // The inputs before `start` equal the entry's point as long as its generation is `seen`.
  std::size_t start = 0;
  std::uint64_t seen = 0;
  {
    std::shared_lock const shared(entry.lock, std::try_to_lock);
    if (!shared.owns_lock()) return evaluate_uncached(program, inputs, outputs, {}, 1, gil);
    if (same_key() && entry.valid) {
      start = first_difference(inputs, entry.point.data(), 0);
      if (start == input_count) return copy_out(entry.outputs, outputs);
      seen = entry.generation;
    }
  }
  std::unique_lock const exclusive(entry.lock, std::try_to_lock);
  if (!exclusive.owns_lock()) return evaluate_uncached(program, inputs, outputs, {}, 1, gil);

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
  if (entry.generation != seen) start = 0;  // another thread stored a point meanwhile
  bool const was_valid = entry.valid;
  // From here until valid is set again the slots and outputs may disagree with the point.
  entry.valid = false;
  ++entry.generation;
  std::span<std::uint32_t const> changed;
  if (was_valid) {
    changed = {change_list, store_changes(inputs, entry.point.data(), start, change_list)};
  } else {
    for (std::size_t k = 0; k < input_count; ++k) entry.point[k] = inputs[k][0];
  }

  if (was_valid && changed.empty()) {
    copy_out(entry.outputs, outputs);
  } else if (was_valid && slot_count != 0) {
    interpret_dirty(program.graph, entry, index, changed, buffers, gil);
    copy_out(entry.outputs, outputs);
  } else if (kernel) {
    // A kernel's entry keeps no slots to update: it computes afresh.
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
      interpret_one(graph, entry.point.data(), graph.instructions, entry.slots.data());
    }
    for (std::size_t k = 0; k < output_count; ++k) entry.outputs[k] = entry.slots[graph.results[k]];
    copy_out(entry.outputs, outputs);
  }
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
  for (std::uint32_t const node : graph.results) {
    ZUV_ASSERT(producer[node] != none);  // an instruction writes every result
    ++index.result_offsets[producer[node] + 1];
  }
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
