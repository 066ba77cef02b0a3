// Many-point work over a pool of worker threads.
//
// A caller cuts [0, count) into blocks and runs them on itself and on the
// pool's workers, each thread taking the next block not yet taken. Which thread
// runs a block never changes what the block computes, so the results are
// those of one thread.
//
// Every thread running blocks counts against thread_count(), callers
// included: a worker joins a call only while fewer threads than that are
// busy, and leaves between blocks when more are. Callers whose own threads
// already run in parallel thus get no helpers and run their blocks where they
// are, and the machine is never asked for more threads than the count.
//
// The pool grows to thread_count() - 1 workers on first need and is never
// destroyed: a worker only waits for work or runs a block, so process exit has
// nothing to tear down. A forked child has none of its parent's workers; a
// pool made by another process is left alone and a fresh one made.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zuv::rt {

inline constexpr std::size_t max_threads = 1024;

// The threads one many-point call may use, its caller's included.
std::size_t thread_count();
// `threads` from 1 to max_threads.
void set_thread_count(std::size_t threads);

// The cores this process may run on (its CPU affinity); 1 when unknown.
std::size_t usable_cores();

// A whole number from 1 to max_threads, in decimal with optional blanks around
// it; nothing for any other text.
std::optional<std::size_t> parse_thread_count(std::string_view text);

// Points per block for `count` points costing about `cost` each (in the
// kernel's arithmetic instruction-points), block bounds on multiples of `grain`: `count` itself, one
// block, when splitting would not pay for the threads' hand-over.
std::size_t block_points(std::size_t count, std::size_t cost, std::size_t grain);

struct BlockTask {
  void (*run)(void const* context, std::size_t first, std::size_t last);
  void const* context;
};

// Runs task over [0, count) in blocks of `block` points, the last one taking
// what remains (so no block is shorter: a program that runs short counts by
// another path gives its points the path one call over all would). An exception from a block skips the blocks not yet begun and is thrown
// here once every begun block has ended; the first one wins.
void run_blocks(std::size_t count, std::size_t block, BlockTask task);

template <class F>
void run_blocks(std::size_t count, std::size_t block, F const& f) {
  run_blocks(count, block,
             BlockTask{[](void const* context, std::size_t first, std::size_t last) {
                         (*static_cast<F const*>(context))(first, last);
                       },
                       &f});
}

}  // namespace zuv::rt
