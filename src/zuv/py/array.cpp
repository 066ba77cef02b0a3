// ExpressionArray and the module functions over arrays. Operands are
// ExpressionArrays, Expressions, numbers and NumPy arrays of real numbers,
// broadcast as NumPy broadcasts; anything else is NotImplemented.
#include "zuv/py/array.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "zuv/py/equation_factory.h"
#include "zuv/py/error.h"
#include "zuv/py/expression.h"
#include "zuv/py/registration.h"
#include "zuv/rt/format.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

using rt::Expr;
using rt::Extents;
using rt::Op;
using Arena = std::shared_ptr<rt::Builder<double>>;
using Doubles = pybind::array_t<double, pybind::array::c_style | pybind::array::forcecast>;
using Nodes = std::vector<std::uint32_t>;

// Once NumPy is loaded this is a lookup in sys.modules, and it leaves no static Python reference
// to be destroyed after the interpreter.
pybind::module_ numpy() { return pybind::module_::import("numpy"); }

// Writes extents as Python prints a tuple: {2, 3} gives (2, 3), {3} gives (3,) with its trailing
// comma, and no extents give ().
std::string shape_text(Extents const& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

pybind::tuple shape_tuple(Extents const& shape) {
  return pybind::tuple(pybind::cast(std::vector<std::ptrdiff_t>(shape.begin(), shape.end())));
}

// The Expr is made from a raw arena pointer; the shared_ptr stored beside it is what keeps the
// arena alive as long as the Python object.
pybind::object expression(Arena const& arena, std::uint32_t node) {
  return pybind::cast(PyExpression{Expr::at(arena.get(), node), arena});
}

// A 0-d result is an Expression.
pybind::object wrap(Arena const& arena, Nodes nodes, Extents shape) {
  // `nodes` holds one node per element in C order, so a 0-d shape comes with a single node. This
  // branch, with the like ones in reshape and subscript, leaves the arrays built here with at
  // least one axis, which __len__ relies on when it reads shape[0].
  if (shape.empty()) return expression(arena, nodes.at(0));
  // Taken before the return, whose arguments move `shape` away.
  Extents strides = rt::c_strides(shape);
  return pybind::cast(PyExpressionArray{arena, std::make_shared<Nodes const>(std::move(nodes)), 0, std::move(shape),
                                        std::move(strides)});
}

// Shares a's node buffer instead of copying it. `offset` counts from the start of that buffer, not
// from a's own first element, so callers start from a.offset. Strides count elements and may be
// negative or 0.
PyExpressionArray view(PyExpressionArray const& a, std::ptrdiff_t offset, Extents shape, Extents strides) {
  return PyExpressionArray{a.arena, a.data, offset, std::move(shape), std::move(strides)};
}

// --- operands

enum class Kind : std::uint8_t { nodes, numbers, node, number };

// An operand as the loops read it, with what keeps its elements alive.
struct Input {
  Kind kind = Kind::number;
  Extents shape;
  Extents strides;
  std::uint32_t const* nodes = nullptr;
  double const* numbers = nullptr;
  // `node` and `number` are the storage of a lone element: operand() hands out their address, so
  // that the loops read it like an array.
  std::uint32_t node = rt::none;
  double number = 0.0;
  Arena arena;
  std::shared_ptr<Nodes const> data;  // an ExpressionArray's buffer
  pybind::object held;                // a converted NumPy array

  // Read over the broadcast shape `to`; points into this Input.
  rt::Operand operand(Extents const& to) const {
    // For a lone node or number the pointer is to a member, so this Input must neither move nor
    // die while the Operand is in use. Callers finish building their list of inputs before they
    // take operands from it.
    rt::Operand o;
    // `to` must be a shape this operand broadcasts to. Passing the operand's own shape reads it as
    // it stands, as joins, products and reductions do.
    o.strides = rt::broadcast_strides(shape, strides, to);
    switch (kind) {
      case Kind::nodes: o.nodes = nodes; break;
      case Kind::numbers: o.numbers = numbers; break;
      case Kind::node: o.nodes = &node; break;
      case Kind::number: o.numbers = &number; break;
    }
    return o;
  }
};

// `nodes` is already moved on by the view's offset, so the strides apply from the view's first
// element, backwards where they are negative. Sharing `data` keeps that pointer valid even if the
// Python array goes away.
Input array_input(PyExpressionArray const& a) {
  Input in;
  in.kind = Kind::nodes;
  in.shape = a.shape;
  in.strides = a.strides;
  in.nodes = a.data->data() + a.offset;
  in.arena = a.arena;
  in.data = a.data;
  return in;
}

// The `generic` test admits NumPy scalars such as numpy.int64 and numpy.float32, which are not
// Python ints or floats; numpy.float64 derives from float and is taken earlier, by input.
bool is_array_like(pybind::handle x) {
  auto const np = numpy();
  return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()) || pybind::isinstance(x, np.attr("ndarray")) ||
         pybind::isinstance(x, np.attr("generic"));
}

// Nothing when `x` is not an operand an array takes.
std::optional<Input> input(pybind::handle x) {
  if (pybind::isinstance<PyExpressionArray>(x)) return array_input(x.cast<PyExpressionArray const&>());
  Input in;
  if (pybind::isinstance<PyExpression>(x)) {
    auto const& e = x.cast<PyExpression const&>();
    // A failed expression raises its stored error here, before it can take part in an operation.
    if (e.expr.failed) throw_error(e.expr.error);
    // An Expression without an arena is a plain constant: it is read as a number and does not tie
    // the operation to a trace.
    if (e.expr.arena) {
      in.kind = Kind::node;
      in.node = e.expr.node;
      in.arena = e.keep_alive;
    } else {
      in.number = e.expr.value;
    }
    return in;
  }
  if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) {
    // -1.0 is both a legal value and PyFloat_AsDouble's error mark, hence the second test. An int
    // too large for a double, such as 10**400, raises OverflowError here. bool is a subclass of
    // int and passes as 0 or 1.
    in.number = PyFloat_AsDouble(x.ptr());
    if (in.number == -1.0 && PyErr_Occurred()) throw pybind::error_already_set();
    return in;
  }
  if (!is_array_like(x)) return std::nullopt;
  auto const array = pybind::reinterpret_borrow<pybind::array>(numpy().attr("asarray")(x));
  // The letters are NumPy's kind codes for bool, signed, unsigned and floating types. Object
  // arrays, the usual outcome for a list of arbitrary Python objects, are refused with a TypeError
  // and not with NotImplemented.
  if (std::string_view("biuf").find(array.dtype().kind()) == std::string_view::npos) {
    throw pybind::type_error(zuv::format(
        "an ExpressionArray combines with numbers, Expressions and arrays of real numbers, not with an array of dtype {}",
        pybind::str(array.dtype()).cast<std::string>()));
  }
  // Gives C-ordered doubles whatever the array's dtype and layout; integers beyond 2**53 may
  // round. `held` takes over the reference at the end, so the pointer stored in `numbers` stays
  // good after the move.
  Doubles doubles(array);
  in.kind = Kind::numbers;
  in.numbers = doubles.data();
  in.shape.assign(doubles.shape(), doubles.shape() + doubles.ndim());
  in.strides = rt::c_strides(in.shape);
  in.held = std::move(doubles);
  return in;
}

// For callers that cannot answer NotImplemented: an operand that input declines becomes a
// TypeError naming its type.
Input required_input(pybind::handle x) {
  std::optional<Input> in = input(x);
  if (!in) {
    throw pybind::type_error(zuv::format("an ExpressionArray operation takes no {}",
                                         pybind::str(pybind::type::handle_of(x).attr("__name__")).cast<std::string>()));
  }
  return *std::move(in);
}

// The one arena of the inputs' nodes; operands of two traces are refused.
Arena shared_arena(std::span<Input const> inputs) {
  // Arenas are compared by identity. Plain numbers have none and fit with any arena; numbers alone
  // go to the current arena, and if there is none either the error is no_arena again.
  Arena arena;
  for (Input const& in : inputs) {
    if (!in.arena) continue;
    if (arena && arena != in.arena) throw_error(errc::no_arena);
    if (!arena) arena = in.arena;
  }
  if (!arena) arena = rt::current_arena();
  if (!arena) throw_error(errc::no_arena);
  return arena;
}

// --- element-wise

using Element = rt::ElementOp;

Element operation(Op op) { return Element{rt::Combine::apply, op}; }

// What Expression's binary operator `name` builds from its mathematical left
// and right operands, for arrays to build the same per element.
Element operator_named(std::string_view name) {
  // Each entry pairs the way the operands are combined with the operation used for it: a > b is
  // Combine::greater over lt, and a - b is Combine::subtract over add.
  static constexpr std::pair<std::string_view, Element> table[] = {
      {"__add__", {rt::Combine::apply, Op::add}},
      {"__sub__", {rt::Combine::subtract, Op::add}},
      {"__mul__", {rt::Combine::apply, Op::mul}},
      {"__truediv__", {rt::Combine::apply, Op::div}},
      {"__pow__", {rt::Combine::apply, Op::pow}},
      {"__lt__", {rt::Combine::apply, Op::lt}},
      {"__le__", {rt::Combine::apply, Op::le}},
      {"__gt__", {rt::Combine::greater, Op::lt}},
      {"__ge__", {rt::Combine::greater_equal, Op::le}},
      {"__eq__", {rt::Combine::equal, Op::le}},
      {"__ne__", {rt::Combine::not_equal, Op::le}},
  };
  for (auto const& [known, element] : table) {
    if (known == name) return element;
  }
  // Reached only by a misspelt name in this code: callers pass literals or names from fixed
  // tables, never user text.
  throw std::logic_error("no Expression operator of that name");
}

// The common path of operators, ufuncs and `where`: settle the arena, broadcast the shapes, then
// build one result node per element. Arena and shape errors are raised before rt::elementwise is
// called. Shapes (3, 1) and (4,) give (3, 4), twelve result nodes.
pybind::object elementwise(Element element, std::span<Input const> inputs) {
  Arena const arena = shared_arena(inputs);
  std::vector<Extents> shapes;
  for (Input const& in : inputs) shapes.push_back(in.shape);
  std::optional<Extents> shape = rt::broadcast_shape(shapes);
  if (!shape) {
    std::string text;
    for (Extents const& s : shapes) text += (text.empty() ? "" : " ") + shape_text(s);
    throw pybind::value_error("operands could not be broadcast together with shapes " + text);
  }
  std::vector<rt::Operand> operands;
  for (Input const& in : inputs) operands.push_back(in.operand(*shape));
  Nodes nodes = rt::elementwise(*arena, *shape, std::span<rt::Operand const>(operands), element);
  return wrap(arena, std::move(nodes), *std::move(shape));
}

pybind::object not_implemented() { return pybind::reinterpret_borrow<pybind::object>(Py_NotImplemented); }

pybind::object unary(Op op, PyExpressionArray const& a) {
  Input const in = array_input(a);
  return elementwise(operation(op), std::span(&in, 1));
}

// A binary operator method: NotImplemented for an operand it does not take.
pybind::object binary_method(Element element, pybind::handle self, pybind::handle other, bool reflected) {
  // An unknown operand type yields NotImplemented, upon which Python tries the other operand's
  // method. A complex array or a node of another arena raises instead.
  std::optional<Input> theirs = input(other);
  if (!theirs) return not_implemented();
  Input const mine = array_input(self.cast<PyExpressionArray const&>());
  // The pair is in mathematical order. For 2 - a Python calls a.__rsub__(2), so `reflected` puts
  // the 2 first and each element is built as 2 - a[i].
  Input const pair[2] = {reflected ? *theirs : mine, reflected ? mine : *theirs};
  return elementwise(element, pair);
}

// Appends the nodes of an input of nodes to `nodes`, in C order.
void append_c_order(Input const& in, Nodes& nodes) {
  // `in` must hold nodes, as an array or as a lone node; for numbers operand() does not set
  // `nodes`.
  rt::Operand const operand = in.operand(in.shape);
  rt::for_each_element(in.shape, std::span(&operand, 1),
                       [&](std::ptrdiff_t const* position) { nodes.push_back(operand.nodes[position[0]]); });
}

// Copies the elements a view reaches into a fresh buffer, following its strides, so the result
// suits offset 0 and c_strides. With nodes {p, q, r, s} in a 2 by 2 array, its transpose gives {p,
// r, q, s}.
Nodes c_order(PyExpressionArray const& a) {
  Nodes nodes;
  nodes.reserve(std::size_t(rt::element_count(a.shape)));
  append_c_order(array_input(a), nodes);
  return nodes;
}

// --- shape and views

std::ptrdiff_t axis_index(std::ptrdiff_t axis, std::size_t ndim) {
  // Signed, as -d would wrap around in std::size_t. With two axes -2 to 1 are valid and -1 becomes
  // 1; with no axes every value is refused.
  auto const d = static_cast<std::ptrdiff_t>(ndim);
  if (axis < -d || axis >= d) {
    throw pybind::value_error(zuv::format("axis {} is out of bounds for array of dimension {}", axis, ndim));
  }
  return axis < 0 ? axis + d : axis;
}

// Tells whether the strides are those of a packed C-order array, so that the view can be read as
// one run from its offset. An axis of length 1 is never stepped along, so its stride is ignored.
// Shape (2, 3) with strides (3, 1) passes; its transpose, (3, 2) with (1, 3), fails because the
// last stride is 3 and not 1.
bool c_contiguous(Extents const& shape, Extents const& strides) {
  std::ptrdiff_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (shape[i] != 1 && strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

// A bare integer is a shape of one axis. Negative entries pass through, since -1 has a meaning to
// reshape.
Extents extents_of(pybind::handle shape) {
  Extents out;
  if (PyTuple_Check(shape.ptr()) || PyList_Check(shape.ptr())) {
    for (pybind::handle e : shape) out.push_back(e.cast<std::ptrdiff_t>());
  } else {
    out.push_back(shape.cast<std::ptrdiff_t>());
  }
  return out;
}

pybind::object reshape(PyExpressionArray const& a, Extents shape) {
  std::ptrdiff_t const size = rt::element_count(a.shape);
  std::ptrdiff_t known = 1;
  std::ptrdiff_t unknown = -1;
  // The first -1 marks the axis to infer. A further -1 stays in the shape, where the check for
  // negative extents below refuses it.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1 && unknown < 0) unknown = static_cast<std::ptrdiff_t>(i);
    else known *= shape[i];
  }
  // Size 12 into (3, -1) has known = 3 and fills in 4. When `known` is 0 or does not divide the
  // size, the -1 stays and is refused below; testing known > 0 first also avoids a remainder by
  // zero.
  if (unknown >= 0 && known > 0 && size % known == 0) shape[std::size_t(unknown)] = size / known;
  bool const fits = std::ranges::all_of(shape, [](std::ptrdiff_t e) { return e >= 0; }) && rt::element_count(shape) == size;
  if (!fits) {
    throw pybind::value_error(zuv::format("cannot reshape array of size {} into shape {}", size, shape_text(shape)));
  }
  // New strides alone can renumber only packed elements; others, such as those of a transposed
  // matrix, are first copied in C order. Whether the result shares its buffer does not show, since
  // the buffer is const.
  if (!c_contiguous(a.shape, a.strides)) return wrap(a.arena, c_order(a), std::move(shape));
  if (shape.empty()) return expression(a.arena, (*a.data)[std::size_t(a.offset)]);
  Extents strides = rt::c_strides(shape);
  return pybind::cast(view(a, a.offset, std::move(shape), std::move(strides)));
}

PyExpressionArray transpose(PyExpressionArray const& a, std::vector<std::ptrdiff_t> axes) {
  std::size_t const d = a.shape.size();
  // No axes means reverse them, the case behind `.T` and numpy.transpose without axes.
  if (axes.empty()) {
    for (std::size_t i = d; i-- > 0;) axes.push_back(static_cast<std::ptrdiff_t>(i));
  }
  if (axes.size() != d) throw pybind::value_error("axes don't match array");
  Extents shape, strides;
  // With as many axes as dimensions and none repeated, the list is a permutation. `seen` is
  // indexed after axis_index has normalised the axis, so 1 and -1 of a matrix count as the same
  // one.
  std::vector<bool> seen(d);
  for (std::ptrdiff_t axis : axes) {
    std::size_t const k = std::size_t(axis_index(axis, d));
    if (seen[k]) throw pybind::value_error("repeated axis in transpose");
    seen[k] = true;
    shape.push_back(a.shape[k]);
    strides.push_back(a.strides[k]);
  }
  return view(a, a.offset, std::move(shape), std::move(strides));
}

// Integers, slices (any step), Ellipsis and None; an integer on every axis
// gives an Expression.
pybind::object subscript(PyExpressionArray const& a, pybind::handle key) {
  pybind::tuple const items = PyTuple_Check(key.ptr()) ? pybind::reinterpret_borrow<pybind::tuple>(key) : pybind::make_tuple(key);
  // The first pass counts the items that consume an axis, so that the second knows how many axes
  // an ellipsis covers: on four axes, a[0, ..., 1] has used = 2 and the ellipsis covers the other
  // 2. None consumes no axis, and an ellipsis may cover none.
  std::size_t used = 0;
  bool ellipsis = false;
  for (pybind::handle item : items) {
    if (item.is(pybind::ellipsis())) {
      if (ellipsis) throw pybind::index_error("an index can only have a single ellipsis ('...')");
      ellipsis = true;
    } else if (!item.is_none()) {
      ++used;
    }
  }
  // This bound is what keeps a.shape[axis] in range during the second pass.
  if (used > a.shape.size()) {
    throw pybind::index_error(zuv::format("too many indices for array: array is {}-dimensional, but {} were indexed",
                                          a.shape.size(), used));
  }
  std::ptrdiff_t offset = a.offset;
  Extents shape, strides;
  std::size_t axis = 0;
  for (pybind::handle item : items) {
    if (item.is(pybind::ellipsis())) {
      for (std::size_t rest = a.shape.size() - used; rest > 0; --rest, ++axis) {
        shape.push_back(a.shape[axis]);
        strides.push_back(a.strides[axis]);
      }
    } else if (item.is_none()) {
      // The new axis has length 1, so its stride is never stepped along and 0 will do.
      shape.push_back(1);
      strides.push_back(0);
    } else if (PySlice_Check(item.ptr())) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      if (PySlice_Unpack(item.ptr(), &start, &stop, &step) < 0) throw pybind::error_already_set();
      // Clamps start and stop to the axis and returns how many elements are selected. On five
      // elements [::-1] gives start 4 and length 5, so the offset moves by 4 strides and the
      // stride changes sign; [1:4:2] gives start 1 and length 2 with the stride doubled.
      Py_ssize_t const length = PySlice_AdjustIndices(a.shape[axis], &start, &stop, step);
      offset += start * a.strides[axis];
      shape.push_back(length);
      strides.push_back(a.strides[axis] * step);
      ++axis;
    } else if (PyIndex_Check(item.ptr()) && !PyBool_Check(item.ptr())) {
      // Any object with __index__ arrives here, NumPy integers included. bool has it too but is
      // kept out by the condition, since NumPy reads True and False as masks and not as 1 and 0;
      // it ends in the error below.
      auto i = item.cast<std::ptrdiff_t>();
      std::ptrdiff_t const n = a.shape[axis];
      // The IndexError also ends a Python loop over the array: the class defines no __iter__, so
      // iteration calls __getitem__ with 0, 1 and so on until it is raised.
      if (i < -n || i >= n) {
        throw pybind::index_error(zuv::format("index {} is out of bounds for axis {} with size {}", i, axis, n));
      }
      offset += (i < 0 ? i + n : i) * a.strides[axis];
      ++axis;
    } else {
      throw pybind::index_error(
          "an ExpressionArray takes integers, slices (:), ellipsis (...) and None (numpy.newaxis) as indices");
    }
  }
  // Axes the key did not reach are kept whole, as though it ended in an ellipsis. After an
  // ellipsis nothing is left for this loop.
  for (; axis < a.shape.size(); ++axis) {
    shape.push_back(a.shape[axis]);
    strides.push_back(a.strides[axis]);
  }
  // Integers have consumed every axis, so `offset` is now the element's own place in the buffer.
  if (shape.empty()) return expression(a.arena, (*a.data)[std::size_t(offset)]);
  return pybind::cast(view(a, offset, std::move(shape), std::move(strides)));
}

// --- reductions and products

struct Reduction {
  std::string_view numpy;  // NumPy's ufunc and function names
  std::string_view function;
  Op op;
  std::optional<double> empty;  // none: refused on an empty axis
};

// The values given for sum and prod are their identities, the result over no elements. max and min
// have none. The table has static storage, and the methods made in register_arrays keep references
// into it.
constexpr Reduction reductions[] = {
    {"add", "sum", Op::add, 0.0},
    {"multiply", "prod", Op::mul, 1.0},
    {"maximum", "max", Op::max, std::nullopt},
    {"minimum", "min", Op::min, std::nullopt},
};

Reduction const* reduction_named(std::string_view name) {
  for (Reduction const& r : reductions) {
    // The last alternative accepts an `a` before a three-letter function name, which is how amax
    // and amin find max and min.
    if (r.numpy == name || r.function == name || (name.size() == 4 && name[0] == 'a' && name.substr(1) == r.function)) {
      return &r;
    }
  }
  return nullptr;
}

pybind::object reduce(PyExpressionArray const& a, Reduction const& r, pybind::handle axis) {
  auto refuse_empty = [&] {
    throw pybind::value_error(zuv::format("zero-size array to reduction operation {} which has no identity", r.numpy));
  };
  // None means all elements: the array is flattened to one axis and that axis is reduced. A packed
  // array is flattened as a view, any other is copied in C order first. The inner call drops the
  // only axis and so returns an Expression.
  if (axis.is_none()) {
    std::ptrdiff_t const size = rt::element_count(a.shape);
    if (size == 0 && !r.empty) refuse_empty();
    PyExpressionArray const flat = c_contiguous(a.shape, a.strides)
                                       ? view(a, a.offset, Extents{size}, Extents{1})
                                       : PyExpressionArray{a.arena, std::make_shared<Nodes const>(c_order(a)), 0,
                                                           Extents{size}, Extents{1}};
    return reduce(flat, r, pybind::int_(0));
  }
  // One axis or all of them, nothing between: numpy.sum(a, axis=(0, 1)) ends here.
  if (!PyIndex_Check(axis.ptr())) throw pybind::type_error("axis is None or one integer");
  auto const k = std::size_t(axis_index(axis.cast<std::ptrdiff_t>(), a.shape.size()));
  // Only the reduced axis counts. On shape (0, 3), max over axis 1 is an empty array of shape
  // (0,), while max over axis 0 is refused.
  if (a.shape[k] == 0 && !r.empty) refuse_empty();
  Input const in = array_input(a);
  Extents rest = rt::without_axis(a.shape, k);
  // max and min get here with at least one element along the axis, so the 0.0 passed for want of
  // an identity has no empty axis to apply to.
  Nodes nodes = rt::reduce(*a.arena, r.op, a.shape, in.operand(a.shape), k, r.empty.value_or(0.0));
  return wrap(a.arena, std::move(nodes), std::move(rest));
}

// dot and @ of 1-D and 2-D operands; a 1-D left operand is a row, a 1-D
// right operand a column, and their axes are dropped from the result.
pybind::object product(pybind::handle left, pybind::handle right) {
  // Must stay alive until matmul has run, as both matrices point into it.
  Input const in[2] = {required_input(left), required_input(right)};
  Arena const arena = shared_arena(in);
  rt::Matrix m[2];
  for (int side = 0; side < 2; ++side) {
    Input const& x = in[side];
    // A number has no extents and is refused here: products do not broadcast, unlike the
    // element-wise operations.
    if (x.shape.empty() || x.shape.size() > 2) throw pybind::value_error("dot and @ take 1-D and 2-D operands");
    bool const row = side == 0;
    bool const one = x.shape.size() == 1;
    // A 1-D operand gets a second axis of length 1 with stride 0. With stride s, a left (3,)
    // becomes 1 by 3 with strides (0, s), and a right (3,) becomes 3 by 1 with (s, 0).
    Extents shape = one ? (row ? Extents{1, x.shape[0]} : Extents{x.shape[0], 1}) : x.shape;
    Extents strides = one ? (row ? Extents{0, x.strides[0]} : Extents{x.strides[0], 0}) : x.strides;
    m[side] = rt::Matrix{x.operand(x.shape), shape[0], shape[1]};
    // operand() gave strides for the operand's own axes, which may be just one; a matrix needs one
    // for rows and one for columns.
    m[side].operand.strides = strides;
  }
  if (m[0].cols != m[1].rows) {
    throw pybind::value_error(zuv::format("shapes {} and {} not aligned", shape_text(in[0].shape), shape_text(in[1].shape)));
  }
  // Only axes brought by a 2-D operand survive: (2, 3) @ (3, 4) gives (2, 4), (3,) @ (3, 4) gives
  // (4,), and (3,) @ (3,) leaves no axis, so wrap returns an Expression.
  Extents shape;
  if (in[0].shape.size() == 2) shape.push_back(m[0].rows);
  if (in[1].shape.size() == 2) shape.push_back(m[1].cols);
  return wrap(arena, rt::matmul(*arena, m[0], m[1]), std::move(shape));
}

// --- joining

std::ptrdiff_t axis_arg(pybind::handle axis) { return axis.is_none() ? 0 : axis.cast<std::ptrdiff_t>(); }

pybind::object join(std::vector<Input> inputs, std::ptrdiff_t axis) {
  if (inputs.empty()) throw pybind::value_error("need at least one array to concatenate");
  Arena const arena = shared_arena(inputs);
  std::size_t const d = inputs[0].shape.size();
  if (d == 0) throw pybind::value_error("zero-dimensional arrays cannot be concatenated");
  auto const k = std::size_t(axis_index(axis, d));
  Extents shape = inputs[0].shape;
  shape[k] = 0;
  for (Input const& in : inputs) {
    Extents expected = inputs[0].shape;
    // The conditional avoids reading in.shape[k] on an input with fewer axes; the comparison then
    // fails because the lengths differ. Off axis k the extents must be equal, as nothing is
    // broadcast here: (2, 3) and (4, 3) join along axis 0 into (6, 3).
    expected[k] = in.shape.size() == d ? in.shape[k] : 0;
    if (in.shape != expected) {
      throw pybind::value_error(zuv::format("all the input arrays must have the same shape except along axis {}: {} and {}",
                                            k, shape_text(inputs[0].shape), shape_text(in.shape)));
    }
    shape[k] += in.shape[k];
  }
  // Numbers become constants in the order the inputs are read, in a bulk
  // pass; nodes alone are only copied. Each input's elements then go to their
  // places in the result, which along the first axis is the order read.
  Nodes read;
  // A lone number gets this far only through stack, which gives it an axis; 0-d inputs of
  // concatenate have been refused above.
  if (std::ranges::any_of(inputs, [](Input const& in) { return in.kind == Kind::numbers || in.kind == Kind::number; })) {
    rt::Bulk bulk(*arena);
    for (Input const& in : inputs) {
      rt::Operand const operand = in.operand(in.shape);
      rt::for_each_element(in.shape, std::span(&operand, 1),
                           [&](std::ptrdiff_t const* position) { bulk.output(operand.at(position[0])); });
    }
    read = bulk.run();
  } else {
    read.reserve(std::size_t(rt::element_count(shape)));
    for (Input const& in : inputs) append_c_order(in, read);
  }
  if (k == 0) return wrap(arena, std::move(read), std::move(shape));
  Nodes nodes(read.size());
  Extents const out_strides = rt::c_strides(shape);
  // `base` is where the current input starts in the result. Joining (2, 1) and (2, 2) along axis 1
  // gives shape (2, 3) with strides (3, 1): the first input fills places 0 and 3, base becomes 1,
  // and the second fills 1, 2, 4 and 5.
  std::ptrdiff_t base = 0;
  std::size_t next = 0;
  for (Input const& in : inputs) {
    // Carries only the result's strides, so that walking the input's shape yields places in the
    // result; no element is read through it.
    rt::Operand const places{nullptr, nullptr, out_strides};
    rt::for_each_element(in.shape, std::span(&places, 1),
                         [&](std::ptrdiff_t const* position) { nodes[std::size_t(base + position[0])] = read[next++]; });
    base += in.shape[k] * out_strides[k];
  }
  return wrap(arena, std::move(nodes), std::move(shape));
}

// Takes any Python iterable. Each Input holds its own share of the data, so an item may be
// released as soon as the loop moves on. The first item that is no operand raises a TypeError.
std::vector<Input> inputs_of(pybind::handle sequence) {
  std::vector<Input> inputs;
  for (pybind::handle item : sequence) inputs.push_back(required_input(item));
  return inputs;
}

// An axis omitted in a NumPy call arrives as None, which axis_arg turns into 0.
pybind::object concatenate(pybind::handle arrays, pybind::handle axis) { return join(inputs_of(arrays), axis_arg(axis)); }

pybind::object stack(pybind::handle arrays, pybind::handle axis) {
  std::vector<Input> inputs = inputs_of(arrays);
  if (inputs.empty()) throw pybind::value_error("need at least one array to stack");
  for (Input const& in : inputs) {
    if (in.shape != inputs[0].shape) throw pybind::value_error("all input arrays must have the same shape");
  }
  // The result has one axis more than the inputs, and the range is checked against that: stacking
  // 1-D inputs allows -2 to 1, and -1 means 1. join then receives an index that is no longer
  // negative.
  auto const k = axis_index(axis_arg(axis), inputs[0].shape.size() + 1);
  // Each input gains an axis of length 1, and stacking becomes joining along it: three inputs of
  // shape (2,) at axis 0 turn into (1, 2) each and give (3, 2). Numbers and Expressions become
  // shape (1,), so they can be stacked as well.
  for (Input& in : inputs) {
    in.shape = rt::with_axis(in.shape, std::size_t(k), 1);
    in.strides = rt::with_axis(in.strides, std::size_t(k), 0);
  }
  return join(std::move(inputs), k);
}

// --- NumPy's protocols

// NumPy's ufuncs and the Expression operation each builds: an operation's
// own, or one the Expression operators build from operations.
std::optional<Element> ufunc_named(std::string_view name) {
  // These go through operator_named because each is a combination over another operation: subtract
  // uses add, and equal uses le.
  static constexpr std::pair<std::string_view, std::string_view> operators[] = {
      {"subtract", "__sub__"}, {"greater", "__gt__"}, {"greater_equal", "__ge__"},
      {"equal", "__eq__"},     {"not_equal", "__ne__"},
  };
  if (name.empty()) return std::nullopt;  // the operations NumPy has no ufunc for
  for (std::size_t i = 0; i < rt::op_count; ++i) {
    auto const op = static_cast<Op>(i);
    if (rt::numpy_name(op) == name) return operation(op);
  }
  for (auto const& [numpy, op] : operators) {
    if (numpy == name) return operator_named(op);
  }
  return std::nullopt;
}

std::string name_of(pybind::handle f) { return pybind::getattr(f, "__name__", pybind::str("")).cast<std::string>(); }

// square and reciprocal are x ** 2 and 1 / x, as Python would write them.
std::optional<pybind::object> call_ufunc(std::string_view name, std::vector<pybind::object> args) {
  // Rewritten as a two-operand ufunc and sent through again, so that the usual lookup and
  // broadcasting apply.
  if (name == "square") return call_ufunc("power", {args.at(0), pybind::float_(2.0)});
  if (name == "reciprocal") return call_ufunc("divide", {pybind::float_(1.0), args.at(0)});
  // Handled before the lookup, as it does not work element by element. product raises for an
  // operand it cannot take, where the code below returns nothing and leaves the answer to the
  // caller.
  if (name == "matmul" && args.size() == 2) return product(args[0], args[1]);
  std::optional<Element> const element = ufunc_named(name);
  if (!element || args.size() != element->arity()) return std::nullopt;
  std::vector<Input> inputs;
  for (pybind::handle arg : args) {
    std::optional<Input> in = input(arg);
    if (!in) return std::nullopt;
    inputs.push_back(*std::move(in));
  }
  return elementwise(*element, inputs);
}

// NumPy calls this when an ExpressionArray takes part in a ufunc. Two forms are answered: a call
// without keywords, and the reduce method of the ufuncs in `reductions`. The rest gets
// NotImplemented, which NumPy turns into a TypeError if no other operand takes the call.
pybind::object array_ufunc(pybind::handle, pybind::handle ufunc, std::string const& method, pybind::args inputs,
                           pybind::kwargs kwargs) {
  std::string const name = name_of(ufunc);
  if (method == "__call__" && kwargs.empty()) {
    std::vector<pybind::object> args;
    for (pybind::handle x : inputs) args.push_back(pybind::reinterpret_borrow<pybind::object>(x));
    std::optional<pybind::object> out = call_ufunc(name, std::move(args));
    return out ? *out : not_implemented();
  }
  Reduction const* r = reduction_named(name);
  // Keywords that state a default, such as out=None or keepdims=False, change nothing and are let
  // through. Others would alter the result, so the call is declined and the keyword is not
  // silently dropped.
  bool const plain = std::ranges::all_of(kwargs, [](auto const& kv) {
    std::string const key = kv.first.template cast<std::string>();
    return key == "axis" || ((key == "out" || key == "dtype") && kv.second.is_none()) ||
           (key == "keepdims" && !kv.second.template cast<bool>());
  });
  // reduction_named also knows function names such as sum, so the name is compared once more with
  // the ufunc's own.
  if (method != "reduce" || r == nullptr || r->numpy != name || inputs.size() != 1 || !plain ||
      !pybind::isinstance<PyExpressionArray>(inputs[0])) {
    return not_implemented();
  }
  // A ufunc's reduce works along axis 0 by default, whereas numpy.sum without an axis takes all
  // elements: on shape (2, 3), add.reduce gives shape (3,) and numpy.sum a single Expression.
  pybind::object const axis = kwargs.contains("axis") ? pybind::object(kwargs["axis"]) : pybind::int_(0);
  return reduce(inputs[0].cast<PyExpressionArray const&>(), *r, axis);
}

// NumPy functions an array answers; NotImplemented for the rest.
pybind::object array_function(pybind::handle, pybind::handle func, pybind::handle, pybind::tuple args, pybind::dict kwargs) {
  std::string const name = name_of(func);
  // The i-th positional argument, else the keyword, else None, so an omitted argument and an
  // explicit None look alike to the code below.
  auto arg = [&](std::size_t i, char const* key) -> pybind::object {
    if (i < args.size()) return args[i];
    return kwargs.contains(key) ? pybind::object(kwargs[key]) : pybind::none();
  };
  std::size_t const given = args.size() + kwargs.size();
  Reduction const* r = reduction_named(name);
  // Each argument must be accounted for: the array first, then at most an axis, by position or by
  // keyword. numpy.sum(a, keepdims=True) has given = 2 but no axis, so it falls through to
  // NotImplemented.
  if (r != nullptr && given <= 2 && args.size() >= 1 && (given == args.size() || kwargs.contains("axis")) &&
      pybind::isinstance<PyExpressionArray>(args[0])) {
    return reduce(args[0].cast<PyExpressionArray const&>(), *r, arg(1, "axis"));
  }
  if (name == "dot" && given == 2) return product(arg(0, "a"), arg(1, "b"));
  if (name == "concatenate" && given <= 2) return concatenate(arg(0, "arrays"), arg(1, "axis"));
  if (name == "stack" && given <= 2) return stack(arg(0, "arrays"), arg(1, "axis"));
  // Only the form with three operands; numpy.where with a condition alone, which looks for
  // indices, is declined further down.
  if (name == "where" && args.size() == 3 && kwargs.empty()) {
    Input const in[3] = {required_input(args[0]), required_input(args[1]), required_input(args[2])};
    return elementwise(operation(Op::select), in);
  }
  if (!pybind::isinstance<PyExpressionArray>(arg(0, "a"))) return not_implemented();
  // The object returned by `arg` is a temporary, but `args` or `kwargs` still owns the array, so
  // the reference holds until the function returns.
  auto const& a = arg(0, "a").cast<PyExpressionArray const&>();
  if (name == "reshape" && given == 2) return reshape(a, extents_of(arg(1, "shape")));
  if (name == "transpose" && given <= 2) {
    pybind::object const axes = arg(1, "axes");
    return pybind::cast(transpose(a, axes.is_none() ? std::vector<std::ptrdiff_t>{} : axes.cast<std::vector<std::ptrdiff_t>>()));
  }
  // With -1 as the only extent reshape infers the whole size; a packed array keeps its buffer and
  // any other is copied.
  if (name == "ravel" && given == 1) return reshape(a, Extents{-1});
  if (name == "shape" && given == 1) return shape_tuple(a.shape);
  if (name == "ndim" && given == 1) return pybind::int_(a.shape.size());
  if (name == "size" && given == 1) return pybind::int_(rt::element_count(a.shape));
  return not_implemented();
}

// An Expression among plain numbers builds its result; beside NumPy arrays it
// takes part as an object element, as it did before it spoke NumPy's protocol.
pybind::object expression_ufunc(pybind::handle, pybind::handle ufunc, std::string const& method, pybind::args inputs,
                                pybind::kwargs kwargs) {
  // Stays true while this is a call without keywords whose inputs are Expressions, floats and
  // ints. Anything else is left to NumPy's object loops at the end.
  bool scalars = method == "__call__" && kwargs.empty();
  for (pybind::handle x : inputs) {
    // Declining makes NumPy turn to ExpressionArray.__array_ufunc__, which handles the mixed call.
    if (pybind::isinstance<PyExpressionArray>(x)) return not_implemented();
    scalars = scalars && (pybind::isinstance<PyExpression>(x) || PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()));
  }
  if (scalars) {
    std::optional<Element> element;
    std::vector<PyExpression> operands;
    for (pybind::handle x : inputs) operands.push_back(x.cast<PyExpression>());
    std::string const name = name_of(ufunc);
    if (name == "square") {
      element = operator_named("__pow__");
      operands.push_back(PyExpression{Expr::number(2.0), nullptr});
    } else if (name == "reciprocal") {
      element = operator_named("__truediv__");
      operands.insert(operands.begin(), PyExpression{Expr::number(1.0), nullptr});
    } else {
      element = ufunc_named(name);
    }
    if (!element || operands.size() != element->arity()) return not_implemented();
    // Room for the three operands that combine takes; an element of lower arity leaves the
    // remaining ones at their default.
    Expr x[3];
    for (std::size_t k = 0; k < operands.size(); ++k) x[k] = operands[k].expr;
    rt::ExprValues scalar;
    Expr const e = rt::combine(scalar, *element, x[0], x[1], x[2]);
    // Kept alive as an operator's result is: by the first operand owning its arena.
    for (PyExpression const& o : operands) {
      // A result without an arena takes the first owner found among the operands, if there is one.
      if (o.keep_alive && (e.arena == nullptr || e.arena == o.keep_alive.get())) {
        return pybind::cast(PyExpression{e, o.keep_alive});
      }
    }
    return pybind::cast(PyExpression{e, nullptr});
  }
  // Each Expression is put into a 0-d object array before the ufunc is called again. Passed as it
  // is, it would make NumPy dispatch to this same method, without end.
  pybind::list wrapped;
  for (pybind::handle x : inputs) {
    if (!pybind::isinstance<PyExpression>(x)) {
      wrapped.append(x);
      continue;
    }
    pybind::object holder = numpy().attr("empty")(pybind::tuple(), pybind::arg("dtype") = "object");
    holder[pybind::tuple()] = x;
    wrapped.append(holder);
  }
  return pybind::getattr(ufunc, method.c_str())(*wrapped, **kwargs);
}

pybind::object to_numpy(PyExpressionArray const& a) {
  pybind::object out = numpy().attr("empty")(shape_tuple(a.shape), pybind::arg("dtype") = "object");
  // Reshaping a fresh contiguous array gives a view of it, so filling `flat` fills `out` whatever
  // its number of axes. One running index then matches the C order of the nodes.
  pybind::object flat = out.attr("reshape")(-1);
  std::size_t i = 0;
  for (std::uint32_t node : c_order(a)) flat[pybind::int_(i++)] = expression(a.arena, node);
  return out;
}

// Checked in 64 bits before narrowing: 4294967296 would otherwise wrap to 0, which as a column
// count means a vector to symbols.
std::uint32_t extent(std::int64_t n, char const* what) {
  if (n < 0 || n > std::int64_t{0xFFFFFFFF}) throw pybind::value_error(zuv::format("{} is 0 to 4294967295, not {}", what, n));
  return static_cast<std::uint32_t>(n);
}

// cols 0 marks a vector: rows 3 with cols 0 has shape (3,), while rows 3 with cols 1 has shape (3,
// 1). An existing array of the same name is a clash when its shape differs.
pybind::object symbols(std::string const& name, std::uint32_t rows, std::uint32_t cols) {
  Arena const& arena = rt::current_arena();
  if (!arena) throw_error(errc::no_arena);
  rt::SymbolArray made = rt::symbol_array(*arena, name, rows, cols);
  // A clash ends in an exception, so below the switch `made.nodes` is the array's nodes in C
  // order.
  switch (made.clash) {
    case rt::ArrayClash::none: break;
    case rt::ArrayClash::scalar_name:
      throw pybind::value_error(zuv::format("the name {} is taken by a scalar symbol", name));
    case rt::ArrayClash::element_name:
      throw pybind::value_error(zuv::format("the element name {} of {} is taken already", made.culprit, name));
    case rt::ArrayClash::other_shape:
      throw pybind::value_error(zuv::format("{} is an array of symbols of another shape already", name));
    case rt::ArrayClash::sealed: throw_error(errc::sealed_arena);
  }
  Extents shape = cols == 0 ? Extents{rows} : Extents{rows, cols};
  return wrap(arena, std::move(made.nodes), std::move(shape));
}

}  // namespace

// The counterpart of the scalar_name clash in symbols: it stops a name that already stands for an
// array in this arena from being used for something else.
void refuse_array_name(rt::Builder<double> const& arena, std::string_view name) {
  if (rt::is_array_name(arena, name)) {
    throw pybind::value_error(zuv::format("the name {} is taken by an array of symbols", name));
  }
}

std::optional<std::vector<std::uint32_t>> array_outputs(pybind::handle value, rt::Builder<double>& arena) {
  if (pybind::isinstance<PyExpressionArray>(value)) {
    auto const& a = value.cast<PyExpressionArray const&>();
    // A node is an index into its own arena and would name an unrelated node in another, so an
    // array of a different trace is refused.
    if (a.arena.get() != &arena) throw_error(errc::no_graph);
    return c_order(a);
  }
  if (!pybind::isinstance(value, numpy().attr("ndarray"))) return std::nullopt;
  // The array is flattened in C order to a list of Python objects, and collect_outputs then deals
  // with each element. A value that is neither kind of array was left to the caller above.
  return collect_outputs(value.attr("ravel")().attr("tolist")(), arena);
}

void register_arrays(pybind::module_& m) {
  pybind::class_<PyExpressionArray> type(m, "ExpressionArray");
  type.def_property_readonly("shape", [](PyExpressionArray const& a) { return shape_tuple(a.shape); });
  type.def_property_readonly("ndim", [](PyExpressionArray const& a) { return a.shape.size(); });
  type.def_property_readonly("size", [](PyExpressionArray const& a) { return rt::element_count(a.shape); });
  type.def("__len__", [](PyExpressionArray const& a) { return a.shape[0]; });
  type.def("__getitem__", &subscript);
  type.def("__repr__", [](PyExpressionArray const& a) { return "ExpressionArray(shape=" + shape_text(a.shape) + ")"; });
  // Without this Python would judge truth by __len__, and `if a == b` would hold for any array
  // that is not empty.
  type.def("__bool__", [](PyExpressionArray const&) -> bool {
    throw pybind::type_error("the truth value of an ExpressionArray is ambiguous; use select(cond, if_true, if_false)");
  });
  struct Method {
    char const* name;
    char const* builds;  // Expression's operator
    bool reflected;
  };
  static constexpr Method methods[] = {
      {"__add__", "__add__", false},     {"__radd__", "__add__", true},          {"__sub__", "__sub__", false},
      {"__rsub__", "__sub__", true},     {"__mul__", "__mul__", false},          {"__rmul__", "__mul__", true},
      {"__truediv__", "__truediv__", false}, {"__rtruediv__", "__truediv__", true}, {"__pow__", "__pow__", false},
      {"__rpow__", "__pow__", true},     {"__lt__", "__lt__", false},            {"__le__", "__le__", false},
      {"__gt__", "__gt__", false},       {"__ge__", "__ge__", false},            {"__eq__", "__eq__", false},
      {"__ne__", "__ne__", false},
  };
  for (Method const& method : methods) {
    Element const element = operator_named(method.builds);
    bool const reflected = method.reflected;
    // Captured by value, as the loop's variables are gone by the time Python calls the method.
    type.def(method.name, [element, reflected](pybind::object self, pybind::object other) {
      return binary_method(element, self, other, reflected);
    });
  }
  for (Op const op : {Op::neg, Op::abs}) {
    type.def(op == Op::neg ? "__neg__" : "__abs__", [op](PyExpressionArray const& a) { return unary(op, a); });
  }
  // input serves only to see whether the operand's type is known; product converts it again. An
  // unknown type gives NotImplemented here, while `dot` raises a TypeError.
  type.def("__matmul__", [](pybind::object self, pybind::object other) { return input(other) ? product(self, other) : not_implemented(); });
  type.def("__rmatmul__", [](pybind::object self, pybind::object other) { return input(other) ? product(other, self) : not_implemented(); });
  type.def("dot", [](pybind::object self, pybind::object other) { return product(self, other); }, pybind::arg("b"));
  for (Reduction const& r : reductions) {
    // `r` names an entry of the static table, so the captured reference outlives the loop. The
    // name is copied to a std::string because a string_view does not promise a terminating zero.
    type.def(std::string(r.function).c_str(), [&r](PyExpressionArray const& a, pybind::object axis) { return reduce(a, r, axis); },
             pybind::arg("axis") = pybind::none());
  }
  // Accepts reshape(2, 3), reshape((2, 3)) and reshape(-1): a single argument may be the whole
  // shape or one integer, and extents_of tells them apart.
  type.def("reshape", [](PyExpressionArray const& a, pybind::args shape) {
    return reshape(a, shape.size() == 1 ? extents_of(shape[0]) : extents_of(shape));
  });
  type.def("ravel", [](PyExpressionArray const& a) { return reshape(a, Extents{-1}); });
  // Copies even a packed array, where ravel would share its buffer.
  type.def("flatten", [](PyExpressionArray const& a) { return wrap(a.arena, c_order(a), Extents{rt::element_count(a.shape)}); });
  type.def("transpose", [](PyExpressionArray const& a, pybind::args axes) {
    // A single argument that is not an integer is the axis list itself, or None: transpose((1, 0))
    // and transpose(1, 0) mean the same, while transpose(0) on a vector is a list of one axis.
    pybind::object const list = axes.size() == 1 && !PyIndex_Check(axes[0].ptr()) ? pybind::object(axes[0]) : pybind::object(axes);
    return transpose(a, list.is_none() ? std::vector<std::ptrdiff_t>{} : list.cast<std::vector<std::ptrdiff_t>>());
  });
  type.def_property_readonly("T", [](PyExpressionArray const& a) { return transpose(a, {}); });
  type.def("__array__", [](PyExpressionArray const& a, pybind::object, pybind::object) { return to_numpy(a); },
           pybind::arg("dtype") = pybind::none(), pybind::arg("copy") = pybind::none());
  type.def("__array_ufunc__", &array_ufunc);
  type.def("__array_function__", &array_function);

  // Expression must have been registered with pybind11 before this runs, as type::of throws for an
  // unknown type. The hook is set from here because it needs the element-wise code above.
  pybind::object const expression_type = pybind::type::of<PyExpression>();
  pybind::setattr(expression_type, "__array_ufunc__",
                  pybind::cpp_function(&expression_ufunc, pybind::name("__array_ufunc__"), pybind::is_method(expression_type)));

  m.def("vector", [](std::string const& name, std::int64_t n) { return symbols(name, extent(n, "n"), 0); },
        pybind::arg("name"), pybind::arg("n"));
  m.def("matrix", [](std::string const& name, std::int64_t rows, std::int64_t cols) {
    // cols 0 would read as a vector; a matrix has at least one column.
    if (cols == 0) throw pybind::value_error("cols is 1 to 4294967295, not 0");
    return symbols(name, extent(rows, "rows"), extent(cols, "cols"));
  }, pybind::arg("name"), pybind::arg("rows"), pybind::arg("cols"));
  m.def("concatenate", &concatenate, pybind::arg("arrays"), pybind::arg("axis") = 0);
  m.def("stack", &stack, pybind::arg("arrays"), pybind::arg("axis") = 0);
}

}  // namespace zuv::py
