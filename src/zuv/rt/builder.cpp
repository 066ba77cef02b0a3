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

constexpr std::uint32_t empty = none;
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Smallest power of two at least max(64, 2n + 2): the index stays at most half full.
std::size_t bucket_count_for(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(64, 2 * n + 2)); }

constexpr std::uint8_t no_tag = 0x80;
std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash >> 57); }

// Room for `count` entries, the old ones dropped. From a huge page on, room
// for two more doublings: later rebuilds then refill pages already mapped
// instead of fresh ones the kernel must first clear; room never written
// costs address space only.
template <class Array>
void make_room(Array& array, std::size_t count) {
  if (count <= array.capacity()) return;
  array.clear();
  if (count * sizeof(array[0]) < huge_page) return array.reserve(count);
  try {
    array.reserve(4 * count);
  } catch (std::bad_alloc const&) {
    array.reserve(count);
  }
}

// Every node enters the new index in index order. Its bucket is fetched a few
// nodes ahead: the stores land at random, and waiting for each in turn would
// be most of a rebuild's time.
template <class Scalar>
void rebuild(Builder<Scalar>& arena, std::size_t count) {
  auto& buckets = arena.buckets;
  auto& tags = arena.tags;
  make_room(buckets, count);
  make_room(tags, count);
  buckets.assign(count, empty);
  tags.assign(count, no_tag);
  std::size_t const mask = count - 1;
  std::size_t const n = arena.nodes.size();
  // A var node's slot may have moved since its hash was stored.
  auto const hash_of = [&](std::size_t i) {
    Node const& node = arena.nodes[i];
    return node.op == Op::var ? node_hash(node) : arena.hashes[i];
  };
  constexpr std::size_t ahead = 16;
  std::uint64_t hashes[ahead];
  for (std::size_t i = 0; i < std::min(ahead, n); ++i) {
    hashes[i] = hash_of(i);
    __builtin_prefetch(&tags[hashes[i] & mask], 1);
    __builtin_prefetch(&buckets[hashes[i] & mask], 1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t const hash = hashes[i % ahead];
    if (i + ahead < n) {
      std::uint64_t const later = hash_of(i + ahead);
      hashes[i % ahead] = later;
      __builtin_prefetch(&tags[later & mask], 1);
      __builtin_prefetch(&buckets[later & mask], 1);
    }
    std::size_t at = hash & mask;
    while (tags[at] != no_tag) at = (at + 1) & mask;
    tags[at] = tag_of(hash);
    buckets[at] = static_cast<std::uint32_t>(i);
  }
}

thread_local std::shared_ptr<Builder<double>> current;

// `array` moved into room for `capacity` elements, or for `count` where the
// address space is too tight for that. The whole 2 MiB pages inside the new
// room are offered to the kernel as huge pages before the elements are
// copied in: a large array otherwise takes a page fault every 4 kB.
template <class T>
void move_to_room(std::vector<T>& array, std::size_t capacity, std::size_t count) {
  std::vector<T> larger;
  try {
    larger.reserve(capacity);
  } catch (std::bad_alloc const&) {
    larger.reserve(count);
  }
  auto const begin = reinterpret_cast<std::uintptr_t>(larger.data());
  std::uintptr_t const first = (begin + huge_page - 1) / huge_page * huge_page;
  std::uintptr_t const last = (begin + larger.capacity() * sizeof(T)) / huge_page * huge_page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  populate(larger.data(), array.size() * sizeof(T));
  larger.assign(array.begin(), array.end());
  array.swap(larger);
}

// Room for at least `count` nodes and their hashes. Beyond a few huge pages
// the arrays grow fourfold, not twofold: the pages they do not reach yet cost
// nothing, and every growth copies all nodes into pages the kernel must
// first clear, which had been a fifth of a large trace.
template <class Scalar>
void grow(Builder<Scalar>& arena, std::size_t count) {
  constexpr std::size_t fourfold_from = 4 * huge_page / sizeof(Node);
  std::size_t const n = arena.nodes.size();
  std::size_t const capacity = n < fourfold_from ? count : std::max(count, 4 * n);
  if (arena.nodes.capacity() < count) move_to_room(arena.nodes, capacity, count);
  if (arena.hashes.capacity() < arena.nodes.capacity()) move_to_room(arena.hashes, arena.nodes.capacity(), count);
}

}  // namespace

void populate(void* p, std::size_t bytes) {
  constexpr std::uintptr_t page = 4096;
  auto const begin = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t const first = (begin + page - 1) / page * page;
  std::uintptr_t const last = (begin + bytes) / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// The index's arrays are filled whole as soon as they are taken.
void* allocate_huge(std::size_t bytes) {
  if (bytes < huge_page) {
    void* p = ::operator new(bytes);
    populate(p, bytes);
    return p;
  }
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

void refuse_another_node() { throw std::length_error("an arena holds at most 4294967295 nodes"); }

bool same_node(Node const& x, Node const& y) {
  if (x.op != y.op || x.a != y.a || x.b != y.b || x.c != y.c) return false;
  // NaN constants never equal anything, so each NaN literal is its own node.
  return x.op == Op::constant ? x.value == y.value && std::signbit(x.value) == std::signbit(y.value)
                              : x.slot == y.slot;
}

namespace {

// The bucket that holds the node equal to `node`, or the empty one where it
// would go.
template <class Scalar>
std::size_t probe(Builder<Scalar> const& arena, Node const& node, std::uint64_t hash) {
  std::uint8_t const tag = tag_of(hash);
  std::size_t const mask = arena.buckets.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint8_t const t = arena.tags[i];
    if (t == no_tag || (t == tag && same_node(arena.nodes[arena.buckets[i]], node))) return i;
  }
}

}  // namespace

template <class Scalar>
std::uint32_t Builder<Scalar>::intern(Node const& node, std::uint64_t hash) {
  std::size_t const n = nodes.size();
  if (buckets.size() < 2 * n + 2) rebuild(*this, bucket_count_for(n));
  std::size_t const i = probe(*this, node, hash);
  if (tags[i] != no_tag) return buckets[i];
  ensure_room_for_node(n);
  if (n == nodes.capacity() || n == hashes.capacity()) grow(*this, std::max<std::size_t>(64, 2 * n));
  nodes.push_back(node);
  hashes.push_back(hash);
  tags[i] = tag_of(hash);
  buckets[i] = static_cast<std::uint32_t>(n);
  return static_cast<std::uint32_t>(n);
}

template <class Scalar>
std::uint32_t Builder<Scalar>::find(Node const& node, std::uint64_t hash) const {
  if (buckets.empty()) return none;
  std::size_t const i = probe(*this, node, hash);
  return tags[i] == no_tag ? none : buckets[i];
}

template <class Scalar>
void Builder<Scalar>::reserve(std::size_t more) {
  std::size_t const n = nodes.size() + more;
  if (nodes.capacity() < n || hashes.capacity() < n) grow(*this, std::max(n, 2 * nodes.capacity()));
  // The nodes about to be made go there.
  populate(nodes.data() + nodes.size(), more * sizeof(Node));
  populate(hashes.data() + hashes.size(), more * sizeof(std::uint64_t));
  // The size the index would grow to on its own by then, rebuilt once now.
  if (buckets.size() < 2 * n + 2) rebuild(*this, bucket_count_for(n));
}

template <class Scalar>
void Builder<Scalar>::reserve_nodes(std::size_t more) {
  std::size_t const n = std::min(nodes.size() + more, max_arena_nodes);
  if (nodes.capacity() < n || hashes.capacity() < n) grow(*this, n);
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
