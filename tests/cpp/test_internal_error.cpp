#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "random_graph.h"
#include "zuv/jit/kernel.h"
#include "zuv/rt/evaluate.h"
#include "zuv/rt/internal_error.h"
#include "zuv/rt/make_graph.h"

namespace zuv::rt {
namespace {

using testing::intern_op;

// The message of the InternalError that `f` throws, or "" when it throws none.
template <class F>
std::string internal_message(F&& f) {
  try {
    f();
  } catch (InternalError const& e) {
    return e.what();
  }
  return "";
}

TEST(InternalError, AFailedAssertionNamesItsPlaceAndCondition) {
  int const slots = 3;
  EXPECT_EQ(internal_message([&] { ZUV_ASSERT(slots == 3); }), "");
  std::string const expected =
      zuv::format("zuv internal error at test_internal_error.cpp:{}: slots > 3 does not hold", __LINE__ + 1);
  EXPECT_EQ(internal_message([&] { ZUV_ASSERT(slots > 3); }), expected);
  EXPECT_TRUE(jit::is_internal({errc::jit_module, expected}));
  EXPECT_FALSE(jit::is_internal({errc::jit_module, "LLVM ERROR: out of memory"}));
}

// Linear checks cost nothing in release builds: their condition is not even evaluated.
TEST(InternalError, LinearAssertionsRunOnlyInDebugBuilds) {
  bool evaluated = false;
  auto const walk = [&] {
    evaluated = true;
    return false;
  };
  std::string const message = internal_message([&] { ZUV_ASSERT_LINEAR(walk()); });
#ifdef NDEBUG
  EXPECT_FALSE(evaluated);
  EXPECT_EQ(message, "");
#else
  EXPECT_TRUE(evaluated);
  EXPECT_NE(message.find("walk() does not hold"), std::string::npos);
#endif
}

// A program whose result no instruction writes is a fault of the module, not
// the user's: the dependency index refuses it as internal.
TEST(InternalError, AResultWithoutProducerIsInternal) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  std::uint32_t const s = intern_op(arena, Op::sin, x);
  Graph<double> graph = make_graph(arena, {{s}, {}, {}}, {}, {}, true);
  DependencyIndex index;
  build_dependency_index(std::make_shared<Graph<double> const>(graph), index);
  graph.instructions.pop_back();
  std::string const message =
      internal_message([&] { build_dependency_index(std::make_shared<Graph<double> const>(graph), index); });
  EXPECT_NE(message.find("evaluate.cpp:"), std::string::npos) << message;
}

}  // namespace
}  // namespace zuv::rt
