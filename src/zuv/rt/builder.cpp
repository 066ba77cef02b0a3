#include "zuv/rt/builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace zuv::rt {

namespace {

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t murmur = 0xFF51AFD7ED558CCDull;

constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  std::uint64_t t = h ^ (v + golden + (h << 6) + (h >> 2));
  t *= murmur;
  return t ^ (t >> 33);
}

constexpr std::uint32_t empty = none;

// Smallest power of two at least max(64, 2n + 2): the index stays at most half full.
std::size_t bucket_count_for(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(64, 2 * n + 2)); }

std::size_t find_empty(std::vector<std::uint32_t> const& buckets, std::uint64_t hash) {
  std::size_t const mask = buckets.size() - 1;
  std::size_t i = hash & mask;
  while (buckets[i] != empty) i = (i + 1) & mask;
  return i;
}

thread_local std::shared_ptr<Builder<double>> current;

}  // namespace

void ensure_room_for_node(std::size_t node_count) {
  if (node_count >= max_arena_nodes) throw std::length_error("an arena holds at most 4294967295 nodes");
}

std::uint64_t node_hash(Node const& node) {
  std::uint64_t h = static_cast<std::uint64_t>(node.op);
  h = mix(h, node.a);
  h = mix(h, node.b);
  h = mix(h, node.c);
  return mix(h, node.op == Op::constant ? std::bit_cast<std::uint64_t>(node.value) : std::uint64_t{node.slot});
}

bool same_node(Node const& x, Node const& y) {
  if (x.op != y.op || x.a != y.a || x.b != y.b || x.c != y.c) return false;
  // NaN constants never equal anything, so each NaN literal is its own node.
  return x.op == Op::constant ? x.value == y.value && std::signbit(x.value) == std::signbit(y.value)
                              : x.slot == y.slot;
}

template <class Scalar>
std::uint32_t Builder<Scalar>::intern(Node const& node) {
  std::size_t const n = nodes.size();
  if (buckets.size() < 2 * n + 2) {
    buckets.assign(bucket_count_for(n), empty);
    for (std::size_t i = 0; i < n; ++i) buckets[find_empty(buckets, node_hash(nodes[i]))] = static_cast<std::uint32_t>(i);
  }
  std::size_t const mask = buckets.size() - 1;
  for (std::size_t i = node_hash(node) & mask;; i = (i + 1) & mask) {
    std::uint32_t const held = buckets[i];
    if (held == empty) {
      ensure_room_for_node(n);
      nodes.push_back(node);
      buckets[i] = static_cast<std::uint32_t>(n);
      return static_cast<std::uint32_t>(n);
    }
    if (same_node(nodes[held], node)) return held;
  }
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
  // found through `names`, never through the index, so their stale hash is harmless.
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
