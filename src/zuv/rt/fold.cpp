/*
 * Folds one operation on plain doubles by dispatching to its tag and calling the function that tag
 * carries; a tag of another arity leaves 0.0.
 */
#include "zuv/rt/fold.h"

#include <type_traits>

#include "zuv/rt/op_dispatch.h"

namespace zuv::rt {

namespace {

template <class Tag> constexpr bool is_unary = false;
template <class F> constexpr bool is_unary<Unary<F>> = true;
template <class Tag> constexpr bool is_binary = false;
template <class F> constexpr bool is_binary<Binary<F>> = true;

}  // namespace

// Folding applies the very callables the interpreters apply.
double fold_unary(Op op, double x) {
  double result = 0.0;
  dispatch_op(op, [&]<class Tag>(Tag const& tag) {
    // The test must be `if constexpr`: tags of other arities have no such call to compile.
    if constexpr (is_unary<Tag>) result = tag.f(x);
  });
  return result;
}

double fold_binary(Op op, double x, double y) {
  double result = 0.0;
  dispatch_op(op, [&]<class Tag>(Tag const& tag) {
    if constexpr (is_binary<Tag>) result = tag.f(x, y);
  });
  return result;
}

}  // namespace zuv::rt
