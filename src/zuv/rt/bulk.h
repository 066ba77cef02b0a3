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
#include "zuv/rt/fold.h"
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
  // Defined inline below, as is what they call: they run for every element.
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

  Term constant_of(Term t) { return t.is_number() ? constant_step(t.number) : t; }
  Term constant_step(double number);
  Term push(Op op, std::initializer_list<Term> operands);
  void make_all();

  Builder<double>& arena_;
  Lists lists_;
  // The last constant written down.
  Term last_constant_{};
  double last_number_ = 0.0;
};

// Filled in place, field by field: a step built aside and copied in is read
// back whole while its fields are still being stored, which stalls.
inline Term Bulk::push(Op op, std::initializer_list<Term> operands) {
  ensure_room_for_node(lists_.steps.size());
  Step& s = lists_.steps.emplace_back();
  s.op = op;
  std::size_t k = 0;
  for (Term const& t : operands) {
    s.operands[k] = t.index;
    if (t.kind == Term::Kind::step) s.from_steps |= static_cast<std::uint8_t>(1u << k);
    ++k;
  }
  return Term{.kind = Term::Kind::step, .index = static_cast<std::uint32_t>(lists_.steps.size() - 1)};
}

inline Term Bulk::unary(Op op, Term x) {
  if (x.is_number()) return Term::of(fold_unary(op, x.number));
  return push(op, {x});
}

// Constants in the order binary_expr interns them: x's, then y's.
inline Term Bulk::binary(Op op, Term x, Term y) {
  if (x.is_number() && y.is_number()) return Term::of(fold_binary(op, x.number, y.number));
  Term const a = constant_of(x);
  Term const b = constant_of(y);
  return push(op, {a, b});
}

// select_expr interns the constants of if_false, if_true and cond, in that order.
inline Term Bulk::select(Term cond, Term if_true, Term if_false) {
  if (cond.is_number() && if_true.is_number() && if_false.is_number()) {
    return Term::of(semantics::select(cond.number, if_true.number, if_false.number));
  }
  Term const c = constant_of(if_false);
  Term const b = constant_of(if_true);
  Term const a = constant_of(cond);
  return push(Op::select, {a, b, c});
}

}  // namespace zuv::rt
