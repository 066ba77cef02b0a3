// Random well-formed programs for property tests: every operation, seeds among
// the inputs, shared subexpressions, products feeding sums (so fused
// instructions occur), nodes that feed nothing, and points full of special values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/make_graph.h"

namespace zuv::rt::testing {

inline std::vector<double> const& special_values() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  static std::vector<double> const values = {
      0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.5, 3.7, 100.0, -700.0, 710.0, inf, -inf, nan, -nan,
      std::numeric_limits<double>::denorm_min(), -2.2e-310, 1e-300, -1e-300, 1e300, -1e300,
      std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
  return values;
}

// Half special values, half ordinary ones.
inline double random_value(std::mt19937_64& rng) {
  auto const& special = special_values();
  if (rng() % 2) return special[rng() % special.size()];
  return std::uniform_real_distribution<double>(-10.0, 10.0)(rng);
}

inline std::uint32_t intern_op(Builder<double>& arena, Op op, std::uint32_t a = none, std::uint32_t b = none,
                               std::uint32_t c = none) {
  return arena.intern(Node{.op = op, .a = a, .b = b, .c = c});
}

inline std::uint32_t intern_seed(Builder<double>& arena, std::uint32_t slot) {
  return arena.intern(Node{.op = Op::seed, .slot = slot});
}

struct RandomProgram {
  Builder<double> arena;
  ResultBlocks blocks;
};

// `symbols` named s00, s01, ..., seeds 0 to seeds-1, then `operations` random
// operation nodes. Operands favour recent nodes, so chains grow deep.
inline RandomProgram random_program(std::mt19937_64& rng, std::uint32_t symbols, std::uint32_t seeds,
                                    std::size_t operations) {
  RandomProgram program;
  Builder<double>& arena = program.arena;
  for (std::uint32_t i = 0; i < symbols; ++i) {
    arena.intern_symbol((i < 10 ? "s0" : "s") + std::to_string(i));
  }
  for (std::uint32_t i = 0; i < seeds; ++i) intern_seed(arena, i);
  for (int i = 0; i < 3; ++i) intern_constant(arena, random_value(rng));

  auto operand = [&] {
    std::size_t const n = arena.nodes.size();
    std::size_t const back = std::min<std::size_t>(n, 12);
    return static_cast<std::uint32_t>(rng() % 3 ? n - 1 - rng() % back : rng() % n);
  };
  while (arena.nodes.size() < symbols + seeds + 3 + operations) {
    auto const op = static_cast<Op>(3 + rng() % (op_count - 3));
    std::uint32_t const a = operand();
    switch (arity(op)) {
      case 1: intern_op(arena, op, a); break;
      case 2: intern_op(arena, op, a, operand()); break;
      default: intern_op(arena, op, a, operand(), operand()); break;
    }
    // Sums of products and of negated products, so that every fused form appears.
    if (rng() % 4 == 0) {
      std::uint32_t product = intern_op(arena, Op::mul, operand(), operand());
      if (rng() % 2) product = intern_op(arena, Op::neg, product);
      std::uint32_t const addend = operand();
      if (rng() % 2) {
        intern_op(arena, Op::add, product, addend);
      } else {
        intern_op(arena, Op::add, addend, product);
      }
    }
  }
  auto const n = static_cast<std::uint32_t>(arena.nodes.size());
  for (auto* block : {&program.blocks.value, &program.blocks.partial, &program.blocks.second}) {
    std::size_t const count = rng() % 6;
    // Results lean to the last nodes; some earlier nodes feed nothing.
    for (std::size_t i = 0; i < count; ++i) {
      block->push_back(n - 1 - static_cast<std::uint32_t>(rng() % (n / 2 + 1)));
    }
  }
  return program;
}

}  // namespace zuv::rt::testing
