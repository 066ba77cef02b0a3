// The arena: every node of one equation, each distinct node stored once
// (hash-consing), and the equation's symbol names in sorted order.
//
// A node's index is its position in `nodes`; operands always have smaller
// indices, so `nodes` is in topological order. A `var` node's `slot` is its
// name's position in `names`, kept so as names arrive in any order. Once
// sealed, no new name may be added, but nodes still may (derivatives).
//
// Arenas are held by shared pointers: the tracing thread's current-arena
// slot, every Expression made in it, and every equation built from it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/rt/ops.h"

namespace zuv::rt {

// Node indices are u32 with all ones meaning none, so an arena holds at most
// 0xFFFFFFFF nodes (indices 0 to 0xFFFFFFFE).
inline constexpr std::size_t max_arena_nodes = 0xFFFFFFFFu;

[[noreturn]] void refuse_another_node();

// Throws std::length_error when an arena of `node_count` nodes cannot take one
// more. Inline: bulk passes check every node they write down.
inline void ensure_room_for_node(std::size_t node_count) {
  if (node_count >= max_arena_nodes) refuse_another_node();
}

// A vector or matrix of symbols made in bulk: its base name and shape (`cols`
// zero for a vector). Only traces record them, to keep scalar symbols and
// arrays from taking each other's names.
struct ArraySymbols {
  std::string name;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
};

// Memory for large tables that are probed at random: whole 2 MiB pages,
// handed to the kernel as candidates for huge pages, so that a probe rarely
// misses the TLB as well as the cache.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(HugePageAllocator<U> const&) {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n);
  friend bool operator==(HugePageAllocator, HugePageAllocator) { return true; }
};

void* allocate_huge(std::size_t bytes);
void deallocate_huge(void* p, std::size_t bytes);

// Maps the whole small pages of [p, p + bytes) in one call, for fresh memory
// about to be written through: a first write into each would fault alone
// (2.6 us a page on this machine, bench/fresh_pages.cpp). Advice only.
void populate(void* p, std::size_t bytes);

template <class T>
T* HugePageAllocator<T>::allocate(std::size_t n) {
  return static_cast<T*>(allocate_huge(n * sizeof(T)));
}

template <class T>
void HugePageAllocator<T>::deallocate(T* p, std::size_t n) {
  deallocate_huge(p, n * sizeof(T));
}

// Hash and equality as the index uses them.
namespace detail {
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  std::uint64_t t = h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
  t *= 0xFF51AFD7ED558CCDull;
  return t ^ (t >> 33);
}
}  // namespace detail

inline std::uint64_t node_hash(Node const& node) {
  std::uint64_t h = static_cast<std::uint64_t>(node.op);
  h = detail::mix(h, node.a);
  h = detail::mix(h, node.b);
  h = detail::mix(h, node.c);
  return detail::mix(h, node.op == Op::constant ? std::bit_cast<std::uint64_t>(node.value) : std::uint64_t{node.slot});
}

bool same_node(Node const& x, Node const& y);

template <class Scalar>
struct Builder {
  std::vector<Node> nodes;
  std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> buckets;  // open addressing over `nodes`; all ones is empty
  // Beside each bucket, 7 bits of its node's hash (0x80: empty), so that a
  // probe passes over other nodes, and over empty buckets, reading one byte.
  // Only a filter: equality is always decided on the node itself.
  std::vector<std::uint8_t, HugePageAllocator<std::uint8_t>> tags;
  // node_hash of each node as it was interned, so that a rebuild need not
  // hash every node again; a `var` node's is stale once its slot moves, so
  // rebuilds hash those afresh.
  std::vector<std::uint64_t> hashes;
  std::vector<std::string> names;      // sorted byte-wise, no duplicates
  std::vector<std::uint32_t> symbol_nodes;  // the `var` node of each name
  bool sealed = false;
  std::vector<ArraySymbols> arrays;  // sorted by name

  // The index of the node equal to `node`, appended first when there is none.
  std::uint32_t intern(Node const& node) { return intern(node, node_hash(node)); }
  // The same, for a node whose node_hash is `hash` already.
  std::uint32_t intern(Node const& node, std::uint64_t hash);
  // The index of the node equal to `node`; `none` when there is none.
  std::uint32_t find(Node const& node) const { return find(node, node_hash(node)); }
  std::uint32_t find(Node const& node, std::uint64_t hash) const;
  // Room for `more` nodes without a rebuild of the index on the way.
  void reserve(std::size_t more);
  // Room for `more` nodes in the node array alone, without copying it on the
  // way. Memory is taken only as nodes are written, so a generous estimate
  // costs address space; the index grows as it would.
  void reserve_nodes(std::size_t more);
  // Starts loading the bucket where a node of hash `hash` would be looked
  // up: bulk loops call it some nodes ahead, so the lookup finds it in the cache.
  void prefetch(std::uint64_t hash) const {
    if (buckets.empty()) return;
    std::size_t const i = hash & (buckets.size() - 1);
    __builtin_prefetch(&tags[i]);
    // A new node's index is stored there: a store that misses holds up later ones.
    __builtin_prefetch(&buckets[i], 1);
  }
  // The `var` node of `name`, created when new; `none` when new and sealed.
  std::uint32_t intern_symbol(std::string_view name);
  void seal() { sealed = true; }
};

extern template struct Builder<double>;

inline Node constant_node(double value) { return Node{.op = Op::constant, .value = value}; }

inline std::uint32_t intern_constant(Builder<double>& arena, double value) { return arena.intern(constant_node(value)); }

// The calling thread's current arena; empty outside a trace.
std::shared_ptr<Builder<double>> const& current_arena();

// Makes `arena` current for this thread for the scope's life, then puts back
// whatever was current before, also when the scope is left by an exception.
class CurrentArenaScope {
 public:
  explicit CurrentArenaScope(std::shared_ptr<Builder<double>> arena);
  ~CurrentArenaScope();
  CurrentArenaScope(CurrentArenaScope const&) = delete;
  CurrentArenaScope& operator=(CurrentArenaScope const&) = delete;

 private:
  std::shared_ptr<Builder<double>> previous_;
};

}  // namespace zuv::rt
