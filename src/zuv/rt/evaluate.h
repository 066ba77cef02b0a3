// Evaluating a want's program into output columns.
//
//   uncached  any number of points: the kernel when the program carries one,
//             the batched interpreter otherwise.
//   cached    one point of an equation that remembers: the want's
//             LastValueEntry keeps the last point, its results and the
//             interpreter's slots. Same point (bit for bit): the stored results.
//             Some inputs changed: only the instructions that depend on them
//             run again (interpret_dirty), through the want's DependencyIndex.
//
// Callers hold the GIL, which serialises everything but the computation; the
// GIL is released only around that, through the caller's GilRelease. An entry's
// shared mutex is held shared for the hit test and exclusively from a miss
// until the result is stored, across the GIL-free computation and the
// re-acquisition of the GIL. Both are taken only by trying: a thread holding
// the GIL never waits for an entry, since the entry's holder may be waiting
// for the GIL. A busy entry sends the caller down the uncached path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "zuv/rt/columns.h"
#include "zuv/rt/compiled.h"
#include "zuv/rt/graph.h"
#include "zuv/rt/want.h"

namespace zuv::rt {

// Lets go of the GIL and takes it back; both null where there is none (tests).
struct GilRelease {
  void* (*release)() = nullptr;      // returns what `acquire` needs
  void (*acquire)(void*) = nullptr;
};

// The key fields say what the stored values were computed for. A Graph's
// identity is its owner: a weak reference keeps a freed Graph's control block,
// so a later Graph can never pass for it.
struct LastValueEntry {
  std::shared_mutex lock;
  std::uint64_t input_count = 0;
  std::uint64_t output_count = 0;
  std::uint64_t slot_count = 0;  // the Graph's node count when interpreting; 0 when a kernel computed
  std::weak_ptr<Graph<double> const> graph;
  std::vector<double> point;    // one value per input
  std::vector<double> outputs;  // the three blocks in order
  std::vector<double> slots;    // empty when a kernel computed
  bool valid = false;           // point, outputs and slots belong together
  std::uint64_t generation = 0;  // counts the points stored, so a prefix compared earlier is known unchanged
};

template <class Scalar>
struct LastValue {
  std::array<LastValueEntry, want_count> entries;  // by want
};

// Which instructions read which: an edge from the instruction writing a slot
// to every instruction reading it, per input the instructions reading it
// directly, and per instruction the positions in `results` it computes, all in
// compressed rows. Rebuilt when its Graph is not the want's.
struct DependencyIndex {
  std::weak_ptr<Graph<double> const> graph;
  std::vector<std::uint64_t> row_offsets{0};  // instruction count + 1
  std::vector<std::uint64_t> row_targets;
  std::vector<std::uint32_t> input_offsets{0};  // input count + 1
  std::vector<std::uint32_t> input_targets;     // ascending within an input
  std::vector<std::uint32_t> result_offsets{0};  // instruction count + 1
  std::vector<std::uint32_t> result_targets;
  std::uint64_t instruction_count = 0;
};

namespace detail {

// What an owner keeps for its single-point evaluations: the `Policy` table
// (present only when the owner remembers) and one dependency index per want.
template <class Derived, class Scalar, class Policy>
struct Caching {
  std::unique_ptr<Policy> last_value;
  std::array<DependencyIndex, want_count> dependencies;
};

}  // namespace detail

// The columns an evaluation of `want` supplies: the symbols, then the
// direction (Jvp, Hvp: one per symbol) or the weights (Vjp: one per output).
// A program reads a prefix of them: seeds past its largest one are not read.
std::size_t want_columns(Want want, std::size_t symbols, std::size_t outputs);

// Whether `columns` input columns are what `want` supplies for an equation of
// `outputs_count` outputs, they cover what the program reads, and every
// output span has its block's size.
bool columns_fit(Graph<double> const& graph, Want want, std::size_t outputs_count, std::size_t columns,
                 OutputBlocks const& outputs);

// Points [first, last) of the cells of `zeros`, in columns of `points` values, set to +0.0.
void zero_points(ZeroRuns zeros, std::size_t points, std::size_t first, std::size_t last);

// `points` points of `inputs` (graph.input_count() columns) into `outputs`,
// and the same points of `zeros` zeroed.
void evaluate_uncached(detail::Compiled<double> const& program, InputColumns inputs, OutputBlocks const& outputs,
                       ZeroRuns zeros, std::size_t points, GilRelease gil);

// The first point of `inputs` through `entry`, or uncached when the entry is busy.
void evaluate_cached(detail::Compiled<double> const& program, LastValueEntry& entry, DependencyIndex& index,
                     InputColumns inputs, OutputBlocks const& outputs, GilRelease gil);

// The index of `graph`'s instructions.
void build_dependency_index(std::shared_ptr<Graph<double> const> const& graph, DependencyIndex& index);

}  // namespace zuv::rt
