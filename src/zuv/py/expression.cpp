// Expression, var, the math functions and select. Operators never evaluate:
// they build nodes in the operands' arena, or fold bare numbers at once.
#include "zuv/py/expression.h"

#include <initializer_list>
#include <string>

#include "zuv/py/array.h"
#include "zuv/py/error.h"
#include "zuv/py/registration.h"
#include "zuv/py/text.h"
#include "zuv/rt/format.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

using rt::Expr;
using rt::Op;
using Arena = std::shared_ptr<rt::Builder<double>>;

// The result keeps alive the first operand's arena, the mathematical left
// operand first; a node result keeps its own arena, whichever operand owns it.
PyExpression result(Expr expr, std::initializer_list<PyExpression const*> operands) {
  for (PyExpression const* operand : operands) {
    Arena const& arena = operand->keep_alive;
    if (arena && (expr.arena == nullptr || expr.arena == arena.get())) return PyExpression{expr, arena};
  }
  return PyExpression{expr, nullptr};
}

PyExpression number(double value) { return PyExpression{Expr::number(value), nullptr}; }

PyExpression unary(Op op, PyExpression const& x) { return result(rt::unary_expr(op, x.expr), {&x}); }

Expr add(Expr l, Expr r) { return rt::binary_expr(Op::add, l, r); }
Expr subtract(Expr l, Expr r) { return rt::subtract_expr(l, r); }
Expr multiply(Expr l, Expr r) { return rt::binary_expr(Op::mul, l, r); }
Expr divide(Expr l, Expr r) { return rt::binary_expr(Op::div, l, r); }
Expr power(Expr l, Expr r) { return rt::binary_expr(Op::pow, l, r); }
Expr less(Expr l, Expr r) { return rt::binary_expr(Op::lt, l, r); }
Expr less_equal(Expr l, Expr r) { return rt::binary_expr(Op::le, l, r); }
Expr greater(Expr l, Expr r) { return rt::binary_expr(Op::lt, r, l); }
Expr greater_equal(Expr l, Expr r) { return rt::binary_expr(Op::le, r, l); }
// The two comparisons are built one statement apart: as arguments of one call
// their order, and so the node numbering, would be the compiler's choice.
Expr equal(Expr l, Expr r) {
  Expr const forward = less_equal(l, r);
  Expr const backward = less_equal(r, l);
  return multiply(forward, backward);
}
Expr not_equal(Expr l, Expr r) { return add(Expr::number(1.0), rt::unary_expr(Op::neg, equal(l, r))); }

// A reflected method gets the mathematical right operand as `self`.
struct Operator {
  char const* name;
  Expr (*build)(Expr l, Expr r);
  bool reflected;
};

constexpr Operator operators[] = {
    {"__add__", add, false},         {"__radd__", add, true},          {"__sub__", subtract, false},
    {"__rsub__", subtract, true},    {"__mul__", multiply, false},     {"__rmul__", multiply, true},
    {"__truediv__", divide, false},  {"__rtruediv__", divide, true},   {"__pow__", power, false},
    {"__rpow__", power, true},       {"__lt__", less, false},          {"__le__", less_equal, false},
    {"__gt__", greater, false},      {"__ge__", greater_equal, false}, {"__eq__", equal, false},
    {"__ne__", not_equal, false},
};

PyExpression apply(Operator const& op, PyExpression const& self, PyExpression const& other) {
  PyExpression const& l = op.reflected ? other : self;
  PyExpression const& r = op.reflected ? self : other;
  return result(op.build(l.expr, r.expr), {&l, &r});
}

pybind::str repr(PyExpression const& self) {
  Expr const& e = self.expr;
  if (e.failed) return python_text(zuv::format("Expression(refused: {})", refusal_table[std::size_t(e.error)].name));
  if (!self.keep_alive) return python_text(zuv::format("Expression({})", zuv::shortest(e.value)));
  rt::Builder<double>& arena = *self.keep_alive;
  std::uint32_t const index = rt::node_of(arena, e);
  rt::Node const& node = arena.nodes[index];
  switch (node.op) {
    case Op::constant: return python_text(zuv::format("Expression({})", zuv::shortest(node.value)));
    case Op::var: return python_text(zuv::format("Expression({})", arena.names[node.slot]));
    case Op::seed: case Op::neg: case Op::abs: case Op::sign: case Op::sin: case Op::cos: case Op::exp: case Op::tan:
    case Op::log: case Op::log10: case Op::sqrt: case Op::cbrt: case Op::asin: case Op::acos: case Op::atan:
    case Op::sinh: case Op::cosh: case Op::tanh: case Op::asinh: case Op::acosh: case Op::atanh: case Op::erf:
    case Op::add: case Op::mul: case Op::div: case Op::pow: case Op::atan2: case Op::hypot: case Op::max:
    case Op::min: case Op::lt: case Op::le: case Op::select: break;
  }
  return python_text(zuv::format("Expression({} #{})", rt::info(node.op).symbol, index));
}

}  // namespace

void register_expression(pybind::module_& m) {
  pybind::class_<PyExpression> type(m, "Expression");
  type.def(pybind::init(&number), pybind::arg("value"));
  type.def("__repr__", &repr);
  // Two overloads each; when neither fits, is_operator makes the method
  // return NotImplemented so Python tries the reflection. The number comes
  // first: refusing an Expression there is one type check, while refusing a
  // float as an Expression makes pybind11 look on float's type for a foreign
  // module's caster, an attribute lookup that fails with a formatted
  // AttributeError, for every number operand. An Expression or a float
  // fits one overload only, and an int fits both in the same way, so the
  // order changes no result.
  for (Operator const& op : operators) {
    type.def(op.name, [op](PyExpression const& self, double other) { return apply(op, self, number(other)); },
             pybind::is_operator());
    type.def(op.name, [op](PyExpression const& self, PyExpression const& other) { return apply(op, self, other); },
             pybind::is_operator());
  }
  type.def("__neg__", [](PyExpression const& self) { return unary(Op::neg, self); });
  type.def("__abs__", [](PyExpression const& self) { return unary(Op::abs, self); });
  type.def("__bool__", [](PyExpression const&) -> bool {
    throw pybind::type_error("the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)");
  });
  // pybind11 guards these conversions against re-entering themselves.
  pybind::implicitly_convertible<pybind::float_, PyExpression>();
  pybind::implicitly_convertible<pybind::int_, PyExpression>();
}

// std::string takes str as UTF-8 and bytes or bytearray as they are.
void register_var(pybind::module_& m) {
  m.def(
      "var",
      [](std::string const& name) {
        Arena const& arena = rt::current_arena();
        if (!arena) throw_error(errc::no_arena);
        refuse_array_name(*arena, name);
        std::uint32_t const node = arena->intern_symbol(name);
        Expr const expr = node == rt::none ? Expr::refusal(errc::sealed_arena) : Expr::at(arena.get(), node);
        return PyExpression{expr, arena};
      },
      pybind::arg("name"));
}

// One unary and one binary implementation; each function carries its operation.
void register_math_functions(pybind::module_& m) {
  for (std::size_t i = 0; i < rt::op_count; ++i) {
    auto const op = static_cast<Op>(i);
    std::string const name(rt::op_table[i].name);
    if (!rt::callable(op)) continue;
    if (rt::arity(op) == 1) {
      m.def(name.c_str(), [op](PyExpression const& x) { return unary(op, x); }, pybind::arg("x"));
    } else if (rt::arity(op) == 2) {
      m.def(
          name.c_str(),
          [op](PyExpression const& x, PyExpression const& y) { return result(rt::binary_expr(op, x.expr, y.expr), {&x, &y}); },
          pybind::arg("x"), pybind::arg("y"));
    }
  }
}

void register_select(pybind::module_& m) {
  m.def(
      "select",
      [](PyExpression const& cond, PyExpression const& if_true, PyExpression const& if_false) {
        return result(rt::select_expr(cond.expr, if_true.expr, if_false.expr), {&cond, &if_true, &if_false});
      },
      pybind::arg("cond"), pybind::arg("if_true"), pybind::arg("if_false"));
}

}  // namespace zuv::py
