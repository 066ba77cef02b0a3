#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zuv/rt/builder.h"

namespace zuv::rt {
namespace {

Node constant(double value) { return Node{.op = Op::constant, .value = value}; }
Node binary(Op op, std::uint32_t a, std::uint32_t b) { return Node{.op = op, .a = a, .b = b}; }

TEST(Builder, InterningSharesEqualNodes) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern(constant(1.0));
  std::uint32_t const y = arena.intern(constant(2.0));
  std::uint32_t const sum = arena.intern(binary(Op::add, x, y));
  EXPECT_EQ(arena.intern(binary(Op::add, x, y)), sum);
  EXPECT_EQ(arena.nodes.size(), 3u);
  // Operand order is part of the node: ordering operands is make's business.
  EXPECT_NE(arena.intern(binary(Op::add, y, x)), sum);
}

TEST(Builder, ConstantsByValue) {
  Builder<double> arena;
  double const nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(arena.intern(constant(nan)), arena.intern(constant(nan)));
  std::uint32_t const half = arena.intern(constant(2.5));
  EXPECT_EQ(arena.intern(constant(2.5)), half);
  EXPECT_EQ(arena.nodes.size(), 3u);
}

// The two zeros share a home bucket, so the second probes straight past the
// first; equality by value alone would merge them and turn 1/-0 into +inf.
TEST(Builder, SignedZerosStayApart) {
  std::uint64_t const mask = 63;
  ASSERT_EQ(node_hash(constant(0.0)) & mask, node_hash(constant(-0.0)) & mask);
  EXPECT_FALSE(same_node(constant(0.0), constant(-0.0)));

  Builder<double> arena;
  std::uint32_t const plus = arena.intern(constant(0.0));
  std::uint32_t const minus = arena.intern(constant(-0.0));
  ASSERT_NE(plus, minus);
  EXPECT_TRUE(std::signbit(arena.nodes[minus].value));
  EXPECT_EQ(arena.intern(constant(0.0)), plus);
  EXPECT_EQ(arena.intern(constant(-0.0)), minus);
}

TEST(Builder, NamesSortedWithSlots) {
  Builder<double> arena;
  std::uint32_t const y = arena.intern_symbol("y");
  std::uint32_t const x = arena.intern_symbol("x");
  std::uint32_t const b = arena.intern_symbol("b");
  EXPECT_EQ(arena.names, (std::vector<std::string>{"b", "x", "y"}));
  EXPECT_EQ(arena.symbol_nodes, (std::vector<std::uint32_t>{b, x, y}));
  for (std::uint32_t i = 0; i < 3; ++i) {
    Node const& node = arena.nodes[arena.symbol_nodes[i]];
    EXPECT_EQ(node.op, Op::var);
    EXPECT_EQ(node.slot, i);
  }
  EXPECT_EQ(arena.intern_symbol("x"), x);
  // A proper prefix sorts first; the empty name is a name like any other.
  arena.intern_symbol("xa");
  arena.intern_symbol("");
  EXPECT_EQ(arena.names, (std::vector<std::string>{"", "b", "x", "xa", "y"}));
  EXPECT_EQ(arena.nodes[y].slot, 4u);
}

// Renumbered var nodes sit at buckets of their old slot; a rebuild rehashes
// them, and names keep finding their own nodes throughout.
TEST(Builder, NamesSurviveRenumberingAndRebuilds) {
  Builder<double> arena;
  std::vector<std::pair<std::string, std::uint32_t>> made;
  for (int i = 99; i >= 0; --i) {
    std::string name = "s";  // not "s" + ...: GCC 12 warns falsely about that
    name += std::to_string(i);
    made.emplace_back(name, arena.intern_symbol(name));
  }
  EXPECT_EQ(arena.nodes.size(), 100u);
  for (auto const& [name, node] : made) EXPECT_EQ(arena.intern_symbol(name), node);
  for (std::uint32_t i = 0; i < arena.names.size(); ++i) EXPECT_EQ(arena.nodes[arena.symbol_nodes[i]].slot, i);
}

TEST(Builder, SealedArenaKeepsItsNames) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  arena.intern_symbol("z");
  arena.seal();
  auto const nodes = arena.nodes.size();
  auto const names = arena.names;
  auto const symbol_nodes = arena.symbol_nodes;

  EXPECT_EQ(arena.intern_symbol("x"), x);
  EXPECT_EQ(arena.intern_symbol("y"), none);
  EXPECT_EQ(arena.nodes.size(), nodes);
  EXPECT_EQ(arena.names, names);
  EXPECT_EQ(arena.symbol_nodes, symbol_nodes);
  EXPECT_EQ(arena.nodes[arena.symbol_nodes[1]].slot, 1u);
  // Sealing freezes names only.
  EXPECT_EQ(arena.intern(constant(3.0)), nodes);
}

TEST(Builder, IndexGrowsAtHalfFull) {
  Builder<double> arena;
  arena.intern(constant(0.5));
  EXPECT_EQ(arena.buckets.size(), 64u);
  while (arena.nodes.size() < 31) arena.intern(constant(static_cast<double>(arena.nodes.size())));
  auto const before = arena.buckets;
  arena.intern(constant(1000.0));
  EXPECT_EQ(arena.buckets.size(), 64u);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < 64; ++i) changed += before[i] != arena.buckets[i];
  EXPECT_EQ(changed, 1u);

  ASSERT_EQ(arena.nodes.size(), 32u);
  arena.intern(constant(2000.0));
  EXPECT_EQ(arena.buckets.size(), 128u);
  for (std::uint32_t i = 0; i < arena.nodes.size(); ++i) EXPECT_EQ(arena.intern(arena.nodes[i]), i);
}

// Large indexes are rebuilt in the memory of the last one: each still holds
// exactly what inserting every node, as it is now, in index order into empty
// buckets gives, also for var nodes whose slots moved after they were interned.
TEST(Builder, LargeRebuildsReuseTheirMemory) {
  Builder<double> arena;
  for (char c = 'z'; c >= 'a'; --c) arena.intern_symbol(std::string(1, c));
  auto const reference = [&] {
    std::vector<std::uint32_t> expected(arena.buckets.size(), none);
    std::size_t const mask = expected.size() - 1;
    for (std::uint32_t i = 0; i < arena.nodes.size(); ++i) {
      std::size_t at = node_hash(arena.nodes[i]) & mask;
      while (expected[at] != none) at = (at + 1) & mask;
      expected[at] = i;
    }
    return expected;
  };
  std::uint32_t const* first_large = nullptr;
  for (std::size_t size : {std::size_t{1} << 19, std::size_t{1} << 20, std::size_t{1} << 21}) {
    while (arena.buckets.size() < size) arena.intern(constant(static_cast<double>(arena.nodes.size())));
    ASSERT_EQ(arena.buckets.size(), size);
    EXPECT_EQ(std::vector<std::uint32_t>(arena.buckets.begin(), arena.buckets.end()), reference()) << size;
    if (first_large == nullptr) first_large = arena.buckets.data();
    EXPECT_EQ(arena.buckets.data(), first_large) << size;
  }
  for (std::uint32_t i = 0; i < arena.nodes.size(); i += 997) EXPECT_EQ(arena.find(arena.nodes[i]), i);
}

// find, both reserves and prefetch leave the nodes as they are; what intern
// gives afterwards does not depend on them.
TEST(Builder, FindReserveAndPrefetchMakeNoNode) {
  Builder<double> arena;
  EXPECT_EQ(arena.find(constant(1.0)), none);
  arena.prefetch(node_hash(constant(1.0)));
  std::uint32_t const one = arena.intern(constant(1.0));
  arena.reserve(1000);
  EXPECT_EQ(arena.nodes.size(), 1u);
  EXPECT_EQ(arena.buckets.size(), 2048u);
  arena.reserve_nodes(5000);  // the node array alone: the index keeps its size
  EXPECT_EQ(arena.nodes.size(), 1u);
  EXPECT_GE(arena.nodes.capacity(), 5001u);
  EXPECT_EQ(arena.buckets.size(), 2048u);
  EXPECT_EQ(arena.find(constant(1.0)), one);
  EXPECT_EQ(arena.find(constant(-1.0)), none);
  std::uint32_t const nan = arena.intern(constant(std::nan("")));
  EXPECT_EQ(arena.find(arena.nodes[nan]), none);
  std::vector<std::uint32_t> made;
  for (int i = 0; i < 3000; ++i) {
    arena.prefetch(node_hash(constant(i)));
    std::size_t const before = arena.nodes.size();
    made.push_back(arena.intern(constant(i)));
    EXPECT_EQ(made.back(), i == 1 ? one : before);
  }
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(arena.find(constant(i)), made[std::size_t(i)]);
  Node const again = arena.nodes[nan];
  EXPECT_EQ(arena.intern(again), 3001u);  // a NaN constant is never found
}

TEST(Builder, RoomForOneMoreNode) {
  EXPECT_NO_THROW(ensure_room_for_node(0));
  // Index 0xFFFFFFFE is the last one: all ones means none.
  EXPECT_NO_THROW(ensure_room_for_node(0xFFFFFFFEu));
  EXPECT_THROW(ensure_room_for_node(0xFFFFFFFFu), std::length_error);
  EXPECT_THROW(ensure_room_for_node(std::size_t{1} << 33), std::length_error);
}

TEST(CurrentArena, ScopesNestAndUnwind) {
  ASSERT_EQ(current_arena(), nullptr);
  auto const outer = std::make_shared<Builder<double>>();
  auto const inner = std::make_shared<Builder<double>>();
  {
    CurrentArenaScope trace(outer);
    EXPECT_EQ(current_arena(), outer);
    try {
      CurrentArenaScope nested(inner);
      EXPECT_EQ(current_arena(), inner);
      throw std::runtime_error("model failed");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(current_arena(), outer);
    // Each thread has its own slot.
    std::thread([] { EXPECT_EQ(current_arena(), nullptr); }).join();
  }
  EXPECT_EQ(current_arena(), nullptr);
  EXPECT_EQ(outer.use_count(), 1);
}

}  // namespace
}  // namespace zuv::rt
