// Many nodes made in one pass. A bulk operation (an element-wise loop, a
// sum tree, a matrix product) is first written down as a list of steps, each
// a node to make over nodes that exist or that earlier steps make, with the
// same calls unary_expr, binary_expr and select_expr would make; `run` then
// makes the steps in the order written, so the arena ends up exactly as those
// calls one after the other leave it: the same nodes with the same indices.
//
// What the list buys is time. Each step is planned (simplified and hashed) a
// fixed number of steps before it is made, and the index bucket it will probe
// is fetched then: in a large arena that probe is otherwise a cache miss for
// almost every new node. A step over steps not made yet is planned with the
// indices they are expected to take (a new node the next free index, a
// constant the node it already has); where an expectation fails, the step is
// planned again when it is made, and only the early fetch is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/ops.h"

namespace zuv::rt {

// A value while a bulk operation is written down: a bare number, a node of
// the arena, or the node a step will make.
struct Term {
  enum class Kind : std::uint8_t { number, node, step };
  Kind kind = Kind::number;
  std::uint32_t index = none;  // the node, or the step's position
  double number = 0.0;

  static Term of(double value) { return Term{.kind = Kind::number, .number = value}; }
  static Term at(std::uint32_t node) { return Term{.kind = Kind::node, .index = node}; }
  bool is_number() const { return kind == Kind::number; }
};

class Bulk {
 public:
  explicit Bulk(Builder<double>& arena);
  ~Bulk();
  Bulk(Bulk const&) = delete;
  Bulk& operator=(Bulk const&) = delete;

  // What unary_expr, binary_expr and select_expr make of these operands, the
  // constants of bare numbers included and in the same order; bare numbers
  // alone fold at once.
  Term unary(Op op, Term x);
  Term binary(Op op, Term x, Term y);
  Term select(Term cond, Term if_true, Term if_false);
  Term number(double value) const { return Term::of(value); }
  // Records the node of `t` as the next output, as node_of makes it: a bare
  // number becomes a constant.
  void output(Term t) { lists_.outputs.push_back(constant_of(t)); }

  // Makes every step written down, in order, and gives the outputs' nodes in
  // the order they were recorded.
  std::vector<std::uint32_t> run();

 private:
  // A node to make: `op` over `operands`, each a node of the arena or, where
  // bit k of `from_steps` is set, the position of the step that makes it. A
  // constant's operands[0] is its position in `numbers`.
  struct Step {
    std::uint32_t operands[3] = {none, none, none};
    Op op = Op::constant;
    std::uint8_t from_steps = 0;
  };
  // The lists of one pass. A thread keeps the largest it has used, so that
  // passes after the first write into memory that is mapped already.
  struct Lists {
    std::vector<Step> steps;
    std::vector<double> numbers;
    std::vector<Term> outputs;
    std::vector<std::uint32_t> made;
  };
  static Lists& spare();

  Term constant_of(Term t);
  Term push(Op op, std::initializer_list<Term> operands);
  void make_all();

  Builder<double>& arena_;
  Lists lists_;
  // The last constant written down: the same number again is the same node
  // (a NaN never is), so it is not looked up again.
  Term last_constant_{};
  double last_number_ = 0.0;
};

}  // namespace zuv::rt
