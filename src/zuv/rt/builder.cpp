#include "zuv/rt/builder.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace zuv::rt {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// The place where a node of `hash` starts its probe in an index of `size`
// places (a power of two, at least 64).
std::size_t home(std::uint64_t hash, std::size_t size) { return hash >> (64 - std::countr_zero(size)); }

// Smallest power of two, at least 64, that holds `n` nodes three quarters full.
std::size_t index_size_for(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(64, (4 * n + 2) / 3)); }

// Every node moves to an index of `size` places. Homes are the top bits of
// the hashes, so the old slots, read in order, go to the new ones nearly in
// order too: two streams through memory rather than a miss for each node.
template <class Index>
void grow(Index& index, std::size_t size, std::vector<Node> const& nodes) {
  Index grown(size);
  int const bits = std::countr_zero(size);
  std::size_t const mask = size - 1;
  for (IndexSlot slot : index) {
    if (slot.node == none) continue;
    std::size_t at = 0;
    if (bits <= 32) {
      at = slot.hash >> (32 - bits);
    } else {
      // Past 2^32 places the kept bits no longer tell the home.
      std::uint64_t const hash = node_hash(nodes[slot.node]);
      at = home(hash, size);
      slot.hash = static_cast<std::uint32_t>(hash >> 32);
    }
    while (grown[at].node != none) at = (at + 1) & mask;
    grown[at] = slot;
  }
  index = std::move(grown);
}

thread_local std::shared_ptr<Builder<double>> current;

}  // namespace

void* allocate_huge(std::size_t bytes) {
  if (bytes < huge_page) return ::operator new(bytes);
  std::size_t const whole = (bytes + huge_page - 1) / huge_page * huge_page;
  void* p = std::aligned_alloc(huge_page, whole);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: where huge pages are off or scarce, small pages serve.
  madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void deallocate_huge(void* p, std::size_t bytes) {
  if (bytes < huge_page) ::operator delete(p, bytes);
  else std::free(p);
}

void ensure_room_for_node(std::size_t node_count) {
  if (node_count >= max_arena_nodes) throw std::length_error("an arena holds at most 4294967295 nodes");
}

std::uint64_t node_hash(Node const& node) {
  // Three independent products, then one more that carries every bit into the
  // top ones, which choose the home. The two zeros hash alike, as they compare.
  std::uint64_t const operands = std::uint64_t{node.a} | std::uint64_t{node.b} << 32;
  std::uint64_t const rest = std::uint64_t{node.c} | std::uint64_t(node.op) << 32;
  std::uint64_t const payload = node.op != Op::constant ? std::uint64_t{node.slot}
                                : node.value == 0.0     ? 0
                                                        : std::bit_cast<std::uint64_t>(node.value);
  std::uint64_t h = (operands ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  h ^= std::rotl((rest ^ 0xC2B2AE3D27D4EB4Full) * 0x94D049BB133111EBull, 21);
  h ^= std::rotl((payload ^ 0x165667B19E3779F9ull) * 0xFF51AFD7ED558CCDull, 43);
  h ^= h >> 32;
  return h * 0xD6E8FEB86659FD93ull;
}

bool same_node(Node const& x, Node const& y) {
  if (x.op != y.op || x.a != y.a || x.b != y.b || x.c != y.c) return false;
  // NaN constants never equal anything, so each NaN literal is its own node.
  return x.op == Op::constant ? x.value == y.value && std::signbit(x.value) == std::signbit(y.value)
                              : x.slot == y.slot;
}

namespace {

// The place that holds the node equal to `node`, or the empty one where it would go.
template <class Scalar>
std::size_t probe(Builder<Scalar> const& arena, Node const& node, std::uint64_t hash) {
  std::size_t const mask = arena.index.size() - 1;
  auto const top = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = home(hash, arena.index.size());; i = (i + 1) & mask) {
    IndexSlot const slot = arena.index[i];
    if (slot.node == none || (slot.hash == top && same_node(arena.nodes[slot.node], node))) return i;
  }
}

}  // namespace

template <class Scalar>
std::uint32_t Builder<Scalar>::intern(Node const& node) {
  return intern(node, node_hash(node));
}

template <class Scalar>
std::uint32_t Builder<Scalar>::intern(Node const& node, std::uint64_t hash) {
  std::size_t const n = nodes.size();
  if (4 * (n + 1) > 3 * index.size()) grow(index, index_size_for(n + 1), nodes);
  std::size_t const i = probe(*this, node, hash);
  if (index[i].node != none) return index[i].node;
  ensure_room_for_node(n);
  nodes.push_back(node);
  index[i] = IndexSlot{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(hash >> 32)};
  return static_cast<std::uint32_t>(n);
}

template <class Scalar>
std::uint32_t Builder<Scalar>::find(Node const& node) const {
  if (index.empty()) return none;
  return index[probe(*this, node, node_hash(node))].node;
}

template <class Scalar>
void Builder<Scalar>::reserve(std::size_t more) {
  std::size_t const n = nodes.size() + more;
  if (nodes.capacity() < n) nodes.reserve(std::max(n, 2 * nodes.capacity()));
  // The size the index would grow to on its own by then, reached at once.
  if (4 * n > 3 * index.size()) grow(index, index_size_for(n), nodes);
}

template <class Scalar>
void Builder<Scalar>::prefetch(std::uint64_t hash) const {
  if (index.empty()) return;
  // A new node's index is stored there: a store that misses holds up later ones.
  __builtin_prefetch(&index[home(hash, index.size())], 1);
}

template <class Scalar>
std::uint32_t Builder<Scalar>::intern_symbol(std::string_view name) {
  auto const at = std::lower_bound(names.begin(), names.end(), name);
  auto const pos = static_cast<std::size_t>(at - names.begin());
  if (at != names.end() && *at == name) return symbol_nodes[pos];
  if (sealed) return none;
  // Refuse before touching `names`: a name without its var node would shift
  // every later name onto its neighbour's node.
  ensure_room_for_node(nodes.size());
  names.insert(at, std::string(name));
  // Later names move up one place; their var nodes follow in place. They are
  // found through `names`, never through the index, so their stale hash is
  // harmless: no other var node can equal one of them.
  for (std::size_t i = pos; i < symbol_nodes.size(); ++i) ++nodes[symbol_nodes[i]].slot;
  std::uint32_t const node = intern(Node{.op = Op::var, .slot = static_cast<std::uint32_t>(pos)});
  symbol_nodes.insert(symbol_nodes.begin() + static_cast<std::ptrdiff_t>(pos), node);
  return node;
}

template struct Builder<double>;

std::shared_ptr<Builder<double>> const& current_arena() { return current; }

CurrentArenaScope::CurrentArenaScope(std::shared_ptr<Builder<double>> arena) : previous_(std::move(current)) {
  current = std::move(arena);
}

CurrentArenaScope::~CurrentArenaScope() { current = std::move(previous_); }

}  // namespace zuv::rt
