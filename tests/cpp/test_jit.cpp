#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libzuv/jit/compiler.h"
#include "libzuv/jit/seal.h"
#include "libzuv/jit/worker.h"
#include "random_graph.h"
#include "zuv/rt/format.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/make_graph.h"

namespace zuv::jit {
namespace {

using rt::Builder;
using rt::Graph;
using rt::none;
using rt::Op;
using rt::intern_constant;
using rt::testing::intern_op;
using rt::testing::random_value;
using rt::testing::special_values;

// The kernels' secret lives in a folder of this test process, never the user's.
class PrivateCache : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zuv-jit-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ::setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

 private:
  std::filesystem::path folder_;
};
[[maybe_unused]] ::testing::Environment* const private_cache = ::testing::AddGlobalTestEnvironment(new PrivateCache);

Compiler& compiler() {
  static Compiler instance = [] {
    auto made = Compiler::create();
    if (!made) std::abort();
    return std::move(*made);
  }();
  return instance;
}

using Program = std::shared_ptr<Graph<double> const>;

Program program(Builder<double> const& arena, rt::ResultBlocks blocks, bool contract = true) {
  return std::make_shared<Graph<double> const>(rt::make_graph(arena, std::move(blocks), {}, {}, contract));
}

Options with_lanes(unsigned lanes) {
  Options options;
  options.codegen.lanes.width_ = lanes;
  return options;
}

KernelResult compile(Program const& graph, Options const& options) {
  return compiler().compile_async(graph, options).get();
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The same bits, or two NaNs: when two NaNs meet, which one an operation passes
// on depends on the operand order the code generator picked.
::testing::AssertionResult same_value(double expected, double actual) {
  if (bits(expected) == bits(actual) || (std::isnan(expected) && std::isnan(actual)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << expected << " expected, " << actual << " computed";
}

// table[r][j]: result r (blocks in order) at point j.
using Table = std::vector<std::vector<double>>;
// columns[k][j]: input k at point j.
using Columns = std::vector<std::vector<double>>;

Table interpreted(Graph<double> const& graph, Columns const& inputs, std::size_t count) {
  Table table(graph.results.size(), std::vector<double>(count));
  std::vector<double> point(inputs.size());
  std::vector<double> slots(graph.nodes.size());
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t k = 0; k < inputs.size(); ++k) point[k] = inputs[k][j];
    rt::interpret_one(graph, point.data(), graph.instructions, slots.data());
    for (std::size_t r = 0; r < graph.results.size(); ++r) table[r][j] = slots[graph.results[r]];
  }
  return table;
}

constexpr double untouched = 12345.678;

// Runs the kernel on the first `count` points; the columns have room for more,
// and the test fails if the kernel writes there.
Table computed(Kernel const& kernel, Graph<double> const& graph, Columns const& inputs, std::size_t count) {
  std::size_t const room = count + 9;
  Table table(graph.results.size(), std::vector<double>(room, untouched));
  std::array<std::vector<double*>, 3> blocks;
  std::array<std::uint64_t, 3> const sizes{graph.value_count, graph.partial_count, graph.second_count};
  for (std::size_t b = 0, r = 0; b < 3; ++b)
    for (std::uint64_t i = 0; i < sizes[b]; ++i) blocks[b].push_back(table[r++].data());
  std::vector<double const*> in;
  for (auto const& column : inputs) in.push_back(column.data());
  kernel.entry(in.data(), blocks[0].data(), blocks[1].data(), blocks[2].data(), count);
  for (auto& column : table) {
    for (std::size_t j = count; j < room; ++j) EXPECT_EQ(column[j], untouched) << "written past point " << count;
    column.resize(count);
  }
  return table;
}

void expect_same(Table const& expected, Table const& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t j = 0; j < expected[r].size(); ++j)
      ASSERT_TRUE(same_value(expected[r][j], actual[r][j])) << "result " << r << " point " << j;
}

Columns random_columns(std::mt19937_64& rng, std::size_t inputs, std::size_t count) {
  Columns columns(inputs, std::vector<double>(count));
  for (auto& column : columns)
    for (double& value : column) value = random_value(rng);
  return columns;
}

// Every operation once over symbols x, y, z, fused forms included, and some
// constants as results: one program that exercises the whole emitter.
struct AllOperations {
  Builder<double> arena;
  rt::ResultBlocks blocks;

  AllOperations() {
    std::uint32_t const x = arena.intern_symbol("x"), y = arena.intern_symbol("y"), z = arena.intern_symbol("z");
    for (std::size_t o = 3; o < rt::op_count; ++o) {
      auto const op = static_cast<Op>(o);
      auto const node = intern_op(arena, op, x, rt::arity(op) > 1 ? y : none, rt::arity(op) > 2 ? z : none);
      (o % 3 == 0 ? blocks.value : o % 3 == 1 ? blocks.partial : blocks.second).push_back(node);
    }
    std::uint32_t const product = intern_op(arena, Op::mul, x, y);
    blocks.value.push_back(intern_op(arena, Op::add, product, z));
    blocks.value.push_back(intern_op(arena, Op::add, z, intern_op(arena, Op::neg, product)));
    blocks.partial.push_back(intern_constant(arena, -0.0));
    blocks.second.push_back(intern_op(arena, Op::pow, x, intern_constant(arena, 2.0)));
    blocks.second.push_back(intern_op(arena, Op::pow, intern_constant(arena, 2.0), x));
    blocks.second.push_back(intern_op(arena, Op::pow, x, intern_constant(arena, 0.5)));
  }
};

// Points: every pair of special values for (x, y), z cycling through them.
Columns special_points() {
  std::vector<double> values = special_values();
  values.insert(values.end(), {0.25, -0.75, 1.5, 7.0, -1e-5, 1e5});
  Columns columns(3);
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      columns[0].push_back(values[i]);
      columns[1].push_back(values[k]);
      columns[2].push_back(values[(i + k) % values.size()]);
    }
  }
  return columns;
}

TEST(JitKernel, EveryOperationAtSpecialValuesEqualsTheInterpreter) {
  AllOperations const all;
  for (bool contract : {true, false}) {
    Program const graph = program(all.arena, all.blocks, contract);
    Columns const points = special_points();
    std::size_t const count = points[0].size();
    Table const expected = interpreted(*graph, points, count);
    for (unsigned lanes : {1u, 2u, 3u, 4u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "lanes " << lanes << " contract " << contract);
      auto const kernel = compile(graph, with_lanes(lanes));
      ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
      EXPECT_EQ(kernel->shape, (KernelShape{3, all.blocks.value.size(), all.blocks.partial.size(),
                                            all.blocks.second.size()}));
      expect_same(expected, computed(*kernel, *graph, points, count));
    }
  }
}

// pow(x, 2) is not x*x, pow(2, x) is not exp2(x), pow(x, 0.5) is not sqrt(x):
// they round differently for some inputs, so none of them may be rewritten.
TEST(JitKernel, LibraryCallsAreNotRewritten) {
  AllOperations const all;
  Program const graph = program(all.arena, all.blocks);
  std::mt19937_64 rng(7);
  std::size_t const count = 20000;
  Columns points(3, std::vector<double>(count));
  for (auto& column : points)
    for (double& value : column) value = std::uniform_real_distribution<double>(-30.0, 30.0)(rng);
  Table const expected = interpreted(*graph, points, count);
  for (Level level : {Level::O1, Level::O3}) {
    Options options = with_lanes(4);
    options.codegen.opt_level = level;
    options.codegen.codegen_level = level;
    auto const kernel = compile(graph, options);
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    expect_same(expected, computed(*kernel, *graph, points, count));
    std::string_view const object(reinterpret_cast<char const*>(kernel->object->data()), kernel->object->size());
    EXPECT_NE(object.find("pow"), std::string_view::npos);
    EXPECT_EQ(object.find("exp2"), std::string_view::npos);
  }
}

// Random programs of every operation with seeds, shared nodes and fused
// instructions, under random options, at point counts around block edges.
TEST(JitKernel, RandomProgramsEqualTheInterpreter) {
  std::mt19937_64 rng(2025);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    // Every third program reads many columns and writes enough that its vector blocks prefetch.
    bool const many = round % 3 == 2;
    std::uint32_t const symbols = many ? 32 + rng() % 16 : 1 + rng() % 4;
    auto random = rt::testing::random_program(rng, symbols, rng() % 3, 10 + rng() % 120);
    auto const n = static_cast<std::uint32_t>(random.arena.nodes.size());
    std::size_t const results = many ? 32 + rng() % 16 : 0;
    while (random.blocks.value.size() < results) random.blocks.value.push_back(n - 1 - rng() % (n / 2));
    Program const graph = program(random.arena, random.blocks, rng() % 2);
    unsigned const lanes = std::array{1u, 2u, 4u, 8u}[round % 4];
    Options options = with_lanes(lanes);
    options.codegen.opt_level = static_cast<Level>(rng() % 4);
    options.codegen.codegen_level = static_cast<Level>(rng() % 4);
    options.codegen.slp = rng() % 2;
    options.codegen.loop_vectorize = rng() % 2;
    auto const kernel = compile(graph, options);
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    Columns const points = random_columns(rng, graph->input_count(), 4 * lanes + 40);
    Table const all = interpreted(*graph, points, points.empty() ? 0 : points[0].size());
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{lanes - 1}, std::size_t{lanes},
                              std::size_t{lanes + 1}, std::size_t{2 * lanes - 1}, std::size_t{2 * lanes + 1},
                              std::size_t{4 * lanes + 37}}) {
      SCOPED_TRACE(count);
      Table expected = all;
      for (auto& column : expected) column.resize(count);
      expect_same(expected, computed(*kernel, *graph, points, count));
    }
  }
}

// Lanes begin where the first result column reaches a vector's alignment; the
// points before go one at a time. Every offset of the columns, with inputs and
// results at different offsets, computes what the interpreter computes.
TEST(JitKernel, ColumnsAtEveryOffsetEqualTheInterpreter) {
  std::mt19937_64 rng(31);
  auto const random = rt::testing::random_program(rng, 3, 0, 40);
  Program const graph = program(random.arena, random.blocks);
  ASSERT_FALSE(graph->results.empty());
  std::size_t const most = 50;
  Columns const points = random_columns(rng, graph->input_count(), most);
  Table const all = interpreted(*graph, points, most);
  std::size_t const stride = 64;  // doubles: columns 512 bytes apart keep one offset
  std::size_t const columns = graph->input_count() + graph->results.size();
  std::vector<double> storage((columns + 1) * stride + 8);
  std::size_t const base = (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 / sizeof(double);
  for (unsigned lanes : {4u, 8u}) {
    auto const kernel = compile(graph, with_lanes(lanes));
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{9}, most}) {
        SCOPED_TRACE(::testing::Message() << lanes << " lanes, offset " << offset << ", " << count << " points");
        std::ranges::fill(storage, untouched);
        auto column = [&](std::size_t k, std::size_t shift) { return storage.data() + base + k * stride + shift; };
        std::vector<double const*> in;
        for (std::size_t k = 0; k < points.size(); ++k) {
          std::ranges::copy(points[k], column(k, (offset + 3) % 8));
          in.push_back(column(k, (offset + 3) % 8));
        }
        std::array<std::vector<double*>, 3> blocks;
        std::array<std::uint64_t, 3> const sizes{graph->value_count, graph->partial_count, graph->second_count};
        for (std::size_t b = 0, r = 0; b < 3; ++b)
          for (std::uint64_t i = 0; i < sizes[b]; ++i) blocks[b].push_back(column(points.size() + r++, offset));
        kernel->entry(in.data(), blocks[0].data(), blocks[1].data(), blocks[2].data(), count);
        for (std::size_t r = 0; r < graph->results.size(); ++r) {
          double const* const got = column(points.size() + r, offset);
          for (std::size_t j = 0; j < count; ++j) ASSERT_TRUE(same_value(all[r][j], got[j])) << "result " << r;
          EXPECT_EQ(got[count], untouched) << "written past point " << count;
        }
      }
    }
  }
}

// Programs longer than one segment run as a chain of functions passing values
// through a carry buffer whose runs are reused; they must compute what one
// straight block computes.
TEST(JitKernel, LongProgramsCutIntoSegmentsEqualTheInterpreter) {
  std::mt19937_64 rng(77);
  auto const random = rt::testing::random_program(rng, 40, 2, 20000);
  Program const graph = program(random.arena, random.blocks, true);
  ASSERT_GT(graph->instructions.size(), 4096u);  // enough segments that carry runs are reused
  for (unsigned lanes : {1u, 8u}) {
    SCOPED_TRACE(lanes);
    auto const kernel = compile(graph, with_lanes(lanes));
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    Columns const points = random_columns(rng, graph->input_count(), 3 * lanes + 5);
    Table const expected = interpreted(*graph, points, points[0].size());
    expect_same(expected, computed(*kernel, *graph, points, points[0].size()));
  }
}

// Too many results for a tail of whole lanes on the stack: the last points run
// through scalar copies of the segments instead.
TEST(JitKernel, LongProgramsWithManyResultsEqualTheInterpreter) {
  Builder<double> arena;
  std::array<std::uint32_t, 4> symbols{};
  for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] = arena.intern_symbol(zuv::format("s{}", i));
  std::vector<std::uint32_t> results;
  for (std::size_t i = 0; i < 4200; ++i) {
    std::uint32_t const scaled = intern_op(arena, Op::mul, symbols[i % 4], intern_constant(arena, 1.0 + i / 4096.0));
    results.push_back(intern_op(arena, Op::add, scaled, symbols[(i + 1) % 4]));
  }
  Program const graph = program(arena, {results, {}, {}});
  ASSERT_GT(graph->instructions.size(), 4 * 1024u);
  auto const kernel = compile(graph, with_lanes(8));
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
  std::mt19937_64 rng(9);
  Columns const points = random_columns(rng, graph->input_count(), 21);
  expect_same(interpreted(*graph, points, 21), computed(*kernel, *graph, points, 21));
}

// Every value is read again 1,300 steps later, two or three segments on, by
// readers spread through their segment: a carry run handed to a new value
// before its old value's last reader ran would show.
TEST(JitKernel, CarriedValuesSurviveUntilTheirLastReader) {
  Builder<double> arena;
  std::vector<std::uint32_t> inputs, chain;
  for (int i = 0; i < 8; ++i) inputs.push_back(arena.intern_symbol(zuv::format("s{}", i)));
  constexpr std::size_t steps = 3000, gap = 1300;
  for (std::size_t i = 0; i < steps; ++i) {
    std::uint32_t const previous = i == 0 ? inputs[0] : chain.back();
    std::uint32_t const other = i < gap ? inputs[i % inputs.size()] : chain[i - gap];
    chain.push_back(rt::testing::intern_op(arena, Op::sin, rt::testing::intern_op(arena, Op::add, previous, other)));
  }
  Program const graph = program(arena, {{chain.back(), chain[steps / 2]}, {}, {}});
  ASSERT_GT(graph->instructions.size(), 4 * 1024u);
  std::mt19937_64 rng(3);
  for (unsigned lanes : {1u, 8u}) {
    SCOPED_TRACE(lanes);
    auto const kernel = compile(graph, with_lanes(lanes));
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    Columns const points = random_columns(rng, graph->input_count(), 2 * lanes + 3);
    expect_same(interpreted(*graph, points, points[0].size()), computed(*kernel, *graph, points, points[0].size()));
  }
}

// Kernels take the sin and cos of one operand from one sincos call; that is
// exact only because the C library's sincos returns sin's and cos's bits.
// Called through pointers the compiler cannot see through, so that it neither
// folds the calls nor merges sin and cos into a sincos of its own.
TEST(JitLibrary, SincosGivesTheBitsOfSinAndCos) {
  double (*volatile const sine)(double) = &::sin;
  double (*volatile const cosine)(double) = &::cos;
  void (*volatile const both)(double, double*, double*) = &::sincos;
  std::size_t differ = 0;
  auto check = [&](double x) {
    double s = 0.0, c = 0.0;
    both(x, &s, &c);
    if (bits(s) != bits(sine(x)) || bits(c) != bits(cosine(x))) {
      if (++differ <= 5) ADD_FAILURE() << std::hexfloat << "sincos(" << x << ") = " << s << ", " << c;
    }
  };
  std::vector<double> specials = special_values();
  specials.insert(specials.end(), {0x1p-27, 0x1p-26, 0x1.921fb54442d18p+0, 105414350.0, 1e22, 0x1p1023, 0x1p-1074});
  for (double x : specials) {
    check(x);
    check(-x);
  }
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 200000; ++i) {
    check(std::bit_cast<double>(rng()));                               // every magnitude, NaN payloads
    check(std::bit_cast<double>(rng() & 0x800f'ffff'ffff'ffffULL));    // subnormals
    check(std::ldexp(unit(rng), static_cast<int>(rng() % 140) - 70));  // 2^-70 to 2^70, evenly per octave
    // Beside multiples of pi/4, where the argument reduction changes quadrant.
    double const edge = static_cast<double>(static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000) * 0.7853981633974483;
    for (double x : {std::nextafter(edge, -INFINITY), edge, std::nextafter(edge, INFINITY)}) check(x);
  }
  EXPECT_EQ(differ, 0u);
}

// The sin and cos of one operand come from one sincos call when the same
// segment computes both (in either order, results or not, their operand an
// input or computed); alone, or split between segments, each is its own call.
// Every case computes what the interpreter computes, at every width.
TEST(JitKernel, SineAndCosineOfOneOperandEqualTheInterpreter) {
  struct Case {
    char const* name;
    std::function<rt::ResultBlocks(Builder<double>&, std::uint32_t, std::uint32_t, std::uint32_t)> build;
    bool paired;
  };
  auto const sin = [](Builder<double>& a, std::uint32_t x) { return intern_op(a, Op::sin, x); };
  auto const cos = [](Builder<double>& a, std::uint32_t x) { return intern_op(a, Op::cos, x); };
  std::vector<Case> const cases{
      {"both results", [&](auto& a, auto x, auto, auto) { return rt::ResultBlocks{{sin(a, x), cos(a, x)}, {}, {}}; },
       true},
      {"cos first, of a computed operand",
       [&](auto& a, auto x, auto y, auto z) {
         std::uint32_t const u = intern_op(a, Op::add, intern_op(a, Op::mul, x, y), z);
         std::uint32_t const c = cos(a, u);
         std::uint32_t const s = sin(a, u);
         return rt::ResultBlocks{{intern_op(a, Op::div, s, c)}, {intern_op(a, Op::neg, s)}, {c}};
       },
       true},
      {"sines and cosines of a Hessian",  // d/dx sin x cos y and so on: each value read many times
       [&](auto& a, auto x, auto y, auto) {
         std::uint32_t const sx = sin(a, x), cx = cos(a, x), sy = sin(a, y), cy = cos(a, y);
         return rt::ResultBlocks{{intern_op(a, Op::mul, sx, cy)},
                                 {intern_op(a, Op::mul, cx, cy), intern_op(a, Op::neg, intern_op(a, Op::mul, sx, sy))},
                                 {intern_op(a, Op::neg, intern_op(a, Op::mul, sx, cy)),
                                  intern_op(a, Op::neg, intern_op(a, Op::mul, cx, sy))}};
       },
       true},
      {"no partner",
       [&](auto& a, auto x, auto y, auto) { return rt::ResultBlocks{{sin(a, x), cos(a, y)}, {}, {}}; }, false},
      {"partners in different segments",
       [&](auto& a, auto x, auto y, auto) {
         std::uint32_t const s = sin(a, x);
         std::uint32_t chain = s;
         for (int i = 0; i < 1100; ++i) chain = intern_op(a, i % 2 ? Op::add : Op::div, chain, y);
         return rt::ResultBlocks{{chain, intern_op(a, Op::add, cos(a, x), s)}, {}, {}};
       },
       false},
  };
  Columns points = special_points();
  std::mt19937_64 rng(17);
  for (auto& column : points)
    for (std::size_t i = 0; i < 400; ++i)
      column.push_back(std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng),
                                  static_cast<int>(rng() % 80) - 20));
  std::size_t const count = points[0].size();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Builder<double> arena;
    std::uint32_t const x = arena.intern_symbol("x"), y = arena.intern_symbol("y"), z = arena.intern_symbol("z");
    rt::ResultBlocks const blocks = c.build(arena, x, y, z);
    Program const graph = program(arena, blocks);
    Table const expected = interpreted(*graph, points, count);
    for (unsigned lanes : {1u, 2u, 3u, 4u, 8u}) {
      SCOPED_TRACE(lanes);
      auto const kernel = compile(graph, with_lanes(lanes));
      ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
      expect_same(expected, computed(*kernel, *graph, points, count));
      std::string_view const object(reinterpret_cast<char const*>(kernel->object->data()), kernel->object->size());
      EXPECT_EQ(object.find("sincos") != std::string_view::npos, c.paired);
    }
  }
}

TEST(JitKernel, DefaultLanesAreTheHostsAndWideLanesAreRefused) {
  unsigned const native = compiler().native_lanes();
  EXPECT_TRUE(native == 2 || native == 4 || native == 8);
  AllOperations const all;
  Program const graph = program(all.arena, all.blocks);
  Columns const points = special_points();
  auto const kernel = compile(graph, Options{});
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
  expect_same(interpreted(*graph, points, 50), computed(*kernel, *graph, points, 50));

  auto const wide = compile(graph, with_lanes(65));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().code, errc::jit_module);
}

// A request that states no width gets the one the program's content asks for:
// the widest registers for arithmetic, one lane where independent C library
// calls are most of the work beside 512-bit registers, else 8 lanes in 256-bit
// registers. Every pick computes what the
// interpreter computes, at point counts around its lanes.
TEST(JitKernel, UnstatedWidthFollowsTheProgram) {
  unsigned const native = compiler().native_lanes();
  if (native != 8 && native != 4) GTEST_SKIP() << "the thresholds were measured with 512- and 256-bit vectors";
  struct Case {
    char const* name;
    std::size_t calls;       // independent calls on x, y, z
    std::size_t chain;       // then this many calls, each on the last
    std::size_t arithmetic;  // then this many additions
    Width wide;              // with 512-bit registers
    Width narrow;            // with 256-bit registers at most
  };
  for (Case const& c : {Case{"arithmetic", 0, 0, 12, {8, 512}, {4, 256}},
                        Case{"independent calls", 6, 0, 2, {1, 64}, {8, 256}},
                        Case{"a chain of calls", 1, 7, 2, {8, 256}, {8, 256}},
                        Case{"calls among arithmetic", 6, 0, 60, {8, 256}, {8, 256}}}) {
    SCOPED_TRACE(c.name);
    Builder<double> arena;
    std::array<std::uint32_t, 3> const xyz{arena.intern_symbol("x"), arena.intern_symbol("y"), arena.intern_symbol("z")};
    std::array<Op, 6> const functions{Op::sin, Op::cos, Op::exp, Op::log, Op::atan, Op::tanh};
    std::vector<std::uint32_t> results;
    for (std::size_t i = 0; i < c.calls; ++i) results.push_back(intern_op(arena, functions[i % 6], xyz[i % 3]));
    for (std::size_t i = 0; i < c.chain; ++i) results.back() = intern_op(arena, functions[i % 6], results.back());
    std::uint32_t sum = xyz[0];
    for (std::size_t i = 0; i < c.arithmetic; ++i)
      sum = intern_op(arena, i % 2 == 0 ? Op::add : Op::mul, sum, i % 3 == 0 ? xyz[1] : xyz[2]);
    results.push_back(sum);
    Program const graph = program(arena, {results, {}, {}});
    EXPECT_EQ(compiler().width(*graph, Options{}), native == 8 ? c.wide : c.narrow);
    auto const kernel = compile(graph, Options{});
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    Columns const points = special_points();
    for (std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{37}})
      expect_same(interpreted(*graph, points, count), computed(*kernel, *graph, points, count));
  }
}

// A program that breaks the graph's invariants is refused as an internal
// error, never compiled into code that reads what no instruction wrote.
TEST(JitKernel, MalformedProgramsAreRefused) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  std::uint32_t const s = intern_op(arena, Op::sin, x);
  Graph<double> const good = rt::make_graph(arena, {{s}, {}, {}}, {}, {}, true);

  auto refused = [](Graph<double> graph) {
    auto const result = compile(std::make_shared<Graph<double> const>(std::move(graph)), Options{});
    return !result.has_value() && result.error().code == errc::jit_module && is_internal(result.error());
  };
  Graph<double> no_var = good;
  no_var.instructions.erase(no_var.instructions.begin());
  EXPECT_TRUE(refused(no_var));
  Graph<double> wild_fused = good;
  wild_fused.instructions.back() = rt::Instruction{.target = s, .a = 1000, .b = 0, .c = 0, .negate = 0};
  EXPECT_TRUE(refused(wild_fused));
  Graph<double> short_blocks = good;
  short_blocks.value_count = 2;
  EXPECT_TRUE(refused(short_blocks));
  Graph<double> wrong_symbol = good;
  wrong_symbol.nodes[x].slot = 3;
  EXPECT_TRUE(refused(wrong_symbol));
  EXPECT_EQ(compile(nullptr, Options{}).error().code, errc::jit_module);
}

TEST(JitOptions, TimePassesWritesTimingsToStandardError) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  Program const graph = program(arena, {{intern_op(arena, Op::exp, x)}, {}, {}});
  Options options;
  options.time_passes = true;
  ::testing::internal::CaptureStderr();
  auto const kernel = compile(graph, options);
  std::string const printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
  EXPECT_NE(printed.find("Pass execution timing report"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Machine code generation"), std::string::npos) << printed;

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(compile(graph, Options{}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(JitOptions, RetainObjectKeepsTheCode) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  Program const graph = program(arena, {{intern_op(arena, Op::cos, x)}, {}, {}});
  auto const kept = compile(graph, Options{});
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  ASSERT_NE(kept->object, nullptr);
  EXPECT_EQ(std::string_view(reinterpret_cast<char const*>(kept->object->data()), 4), "\x7f" "ELF");
  EXPECT_EQ(kept->symbol->find('#'), std::string::npos);  // sealed when saved
  std::string const symbol = compiler().seal(*kept->object, *kept->symbol, *graph, {});
  SealedSymbol const sealed = split_symbol(symbol);
  EXPECT_TRUE(sealed.mac.has_value());
  EXPECT_EQ(sealed.link, *kept->symbol);

  Options options;
  options.retain_object = false;
  auto const dropped = compile(graph, options);
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
  EXPECT_EQ(dropped->object, nullptr);
  EXPECT_NE(*dropped->symbol, *kept->symbol);  // every kernel has its own name
}

// glibc's vector functions where the lane width has them, with results within
// a few ulps of the C library's.
TEST(JitOptions, VectorLibraryIsCalledWhenAsked) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x"), y = arena.intern_symbol("y");
  rt::ResultBlocks blocks;
  for (Op op : {Op::sin, Op::exp, Op::log, Op::atanh, Op::erf}) blocks.value.push_back(intern_op(arena, op, x));
  for (Op op : {Op::pow, Op::atan2, Op::hypot}) blocks.value.push_back(intern_op(arena, op, x, y));
  Program const graph = program(arena, blocks);
  std::mt19937_64 rng(11);
  std::size_t const count = 1001;
  Columns points(2, std::vector<double>(count));
  for (auto& column : points)
    for (double& value : column) value = std::uniform_real_distribution<double>(0.01, 0.99)(rng);
  Table const expected = interpreted(*graph, points, count);

  for (unsigned lanes : {2u, 4u, 8u}) {
    SCOPED_TRACE(lanes);
    Options options = with_lanes(lanes);
    options.codegen.veclib = VecLib::LIBMVEC;
    auto const kernel = compile(graph, options);
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    Table const actual = computed(*kernel, *graph, points, count);
    for (std::size_t r = 0; r < expected.size(); ++r) {
      for (std::size_t j = 0; j < count; ++j) {
        auto const ulps = std::bit_cast<std::int64_t>(expected[r][j]) - std::bit_cast<std::int64_t>(actual[r][j]);
        EXPECT_LE(std::abs(ulps), 4) << "result " << r << " point " << j;
      }
    }
    std::string_view const object(reinterpret_cast<char const*>(kernel->object->data()), kernel->object->size());
    if (lanes == 2 && object.find("_ZGVbN2v_sin") == std::string_view::npos)
      GTEST_SKIP() << "libmvec.so.1 is not available here";
  }
  auto const plain = compile(graph, with_lanes(2));
  ASSERT_TRUE(plain.has_value());
  std::string_view const object(reinterpret_cast<char const*>(plain->object->data()), plain->object->size());
  EXPECT_EQ(object.find("_ZGV"), std::string_view::npos);
}

// Returns once the worker has let go of every job queued so far (jobs are
// taken in order, and one is dropped before the next is taken).
void drain_worker() {
  auto job = std::make_shared<CompileJob>([] { return KernelResult(std::unexpected(CompileFailure{})); });
  enqueue(job);
  while (!job->ready()) std::this_thread::yield();
}

std::size_t resident_set_pages() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

// Dropping the last copy of a kernel frees its code; copies keep it alive, also
// beyond the Compiler object that made it.
TEST(JitLifetime, TheLastHolderFreesTheCode) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  Program const graph = program(arena, {{intern_op(arena, Op::tanh, x)}, {}, {}});
  Options options;
  options.codegen.opt_level = Level::O0;
  options.codegen.codegen_level = Level::O0;
  drain_worker();
  std::size_t const before = compiler().resident_kernels();

  Kernel copy;
  {
    auto made = Compiler::create();
    ASSERT_TRUE(made.has_value());
    auto const kernel = made->compile_async(graph, options).get();
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    copy = *kernel;
  }
  EXPECT_EQ(compiler().resident_kernels(), before + 1);
  Columns const points{{0.5, -2.0, 40.0}};
  expect_same(interpreted(*graph, points, 3), computed(copy, *graph, points, 3));
  copy = Kernel{};
  drain_worker();
  EXPECT_EQ(compiler().resident_kernels(), before);

  std::size_t warm = 0;
  std::size_t names = 0;
  for (int cycle = 0; cycle < 1500; ++cycle) {
    if (cycle == 300) {
      warm = resident_set_pages();
      names = compiler().symbol_names();
    }
    auto const kernel = compile(graph, options);
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
  }
  drain_worker();
  EXPECT_EQ(compiler().resident_kernels(), before);
  // The JIT once kept every dropped kernel's names (some 55 bytes a kernel).
  EXPECT_LE(compiler().symbol_names(), names);
  // 1200 kernels kept would hold at least one page of code each. AddressSanitizer
  // holds freed memory back on purpose and ThreadSanitizer's shadow grows with
  // every address touched, so under them the kernel count must do.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(resident_set_pages(), warm + 600);
#else
  (void)warm;
#endif
}

TEST(JitFuture, AWaiterRunsAJobNobodyStarted) {
  std::thread::id ran_on;
  auto job = std::make_shared<CompileJob>([&] {
    ran_on = std::this_thread::get_id();
    return KernelResult(std::unexpected(CompileFailure{errc::jit_module, "no program"}));
  });
  KernelFuture const future(job);
  EXPECT_FALSE(future.ready());
  EXPECT_EQ(future.get().error().message, "no program");
  EXPECT_TRUE(future.ready());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(JitFuture, TheWorkerRunsJobsInOrderAndSkipsAbandonedOnes) {
  std::latch release(1);
  int runs = 0;
  auto blocker = std::make_shared<CompileJob>([&] {
    release.wait();
    return KernelResult(std::unexpected(CompileFailure{errc::jit_module, "blocker"}));
  });
  auto abandoned = std::make_shared<CompileJob>([&] {
    ++runs;
    return KernelResult(std::unexpected(CompileFailure{errc::jit_module, "abandoned"}));
  });
  auto last = std::make_shared<CompileJob>([&] {
    ++runs;
    return KernelResult(std::unexpected(CompileFailure{errc::jit_module, "last"}));
  });
  enqueue(blocker);
  enqueue(abandoned);
  enqueue(last);
  abandoned.reset();
  KernelFuture const future(last);
  release.count_down();
  while (!future.ready()) std::this_thread::yield();  // the worker, not this thread, runs it
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(KernelFuture(blocker).get().error().message, "blocker");
}

TEST(JitFuture, ConcurrentWaitersShareOneCompilation) {
  AllOperations const all;
  Program const graph = program(all.arena, all.blocks);
  KernelFuture const future = compiler().compile_async(graph, with_lanes(4));
  std::vector<KernelEntry> entries(4);
  std::vector<std::thread> waiters;
  for (std::size_t t = 0; t < entries.size(); ++t)
    waiters.emplace_back([&, t] { entries[t] = future.get()->entry; });
  for (auto& waiter : waiters) waiter.join();
  EXPECT_NE(entries[0], nullptr);
  EXPECT_TRUE(std::all_of(entries.begin(), entries.end(), [&](KernelEntry e) { return e == entries[0]; }));
}

// A long program is built in parts side by side; its retained code holds
// every part and is linked again as one kernel.
TEST(JitAdopt, AKernelBuiltInPartsIsRetainedWhole) {
  std::mt19937_64 rng(5);
  auto const random = rt::testing::random_program(rng, 12, 0, 6000);
  Program const graph = program(random.arena, random.blocks, true);
  KernelLabel const label{.want = rt::Want::Value, .codegen = with_lanes(8).codegen};
  auto const kernel = compile(graph, with_lanes(8));
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
  std::vector<std::byte> const& code = *kernel->object;
  ASSERT_GT(code.size(), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<char const*>(code.data()), 8), "zuvparts");
  std::string const symbol = compiler().seal(code, *kernel->symbol, *graph, label);
  auto const adopted = compiler().adopt(code, symbol, *graph, label);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message;
  Columns const points = random_columns(rng, graph->input_count(), 21);
  expect_same(interpreted(*graph, points, 21), computed(*adopted, *graph, points, 21));
}

TEST(JitAdopt, RetainedCodeIsLinkedAgainOnlyWhenItAuthenticates) {
  AllOperations const all;
  Program const graph = program(all.arena, all.blocks);
  Columns const points = special_points();
  Table const expected = interpreted(*graph, points, 101);
  KernelLabel const label{.want = rt::Want::Jacobian, .codegen = with_lanes(4).codegen};
  std::vector<std::byte> code;
  std::string symbol;
  {
    auto const kernel = compile(graph, with_lanes(4));
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    code = *kernel->object;
    symbol = compiler().seal(code, *kernel->symbol, *graph, label);
  }
  // Sealing again, or what carries a MAC already, gives the same text.
  EXPECT_EQ(compiler().seal(code, symbol, *graph, label), symbol);

  // Twice, side by side: each adoption links apart, so one name never clashes.
  auto const first = compiler().adopt(code, symbol, *graph, label);
  auto const second = compiler().adopt(code, symbol, *graph, label);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(first->entry, second->entry);
  EXPECT_EQ(*first->symbol, symbol);
  EXPECT_EQ(*first->object, code);
  EXPECT_EQ(first->shape, kernel_shape(*graph));
  EXPECT_EQ(first->codegen, label.codegen);
  expect_same(expected, computed(*first, *graph, points, 101));
  expect_same(expected, computed(*second, *graph, points, 101));

  auto const refused = [&](std::span<std::byte const> bytes, std::string_view name, Graph<double> const& as,
                           KernelLabel const& labelled) {
    auto const result = compiler().adopt(bytes, name, as, labelled);
    return !result.has_value() && result.error().code == errc::jit_object;
  };
  std::vector<std::byte> tampered = code;
  tampered[tampered.size() / 2] ^= std::byte{1};
  EXPECT_TRUE(refused(tampered, symbol, *graph, label));
  EXPECT_TRUE(refused(std::span(code).first(code.size() - 1), symbol, *graph, label));
  SealedSymbol const sealed = split_symbol(symbol);
  std::string renamed = symbol;
  renamed[sealed.link.size() - 1] ^= 1;
  EXPECT_TRUE(refused(code, renamed, *graph, label));
  std::string remac = symbol;
  remac.back() = remac.back() == '0' ? '1' : '0';
  EXPECT_TRUE(refused(code, remac, *graph, label));
  EXPECT_TRUE(refused(code, sealed.link, *graph, label));
  EXPECT_TRUE(refused(code, "", *graph, label));

  // Everything that decides what the code computes is covered: the want, each
  // code-generation setting and the program, down to one operand of a fused
  // instruction (the same shape and results, another value).
  KernelLabel other_want = label;
  other_want.want = rt::Want::Gradient;
  EXPECT_TRUE(refused(code, symbol, *graph, other_want));
  for (auto change : std::vector<void (*)(Codegen&)>{
           [](Codegen& c) { c.lanes.width_ = 2; }, [](Codegen& c) { c.opt_level = Level::O2; },
           [](Codegen& c) { c.codegen_level = Level::O2; }, [](Codegen& c) { c.slp = true; },
           [](Codegen& c) { c.loop_vectorize = true; }, [](Codegen& c) { c.veclib = VecLib::LIBMVEC; },
           [](Codegen& c) { c.contract = false; }}) {
    KernelLabel relabelled = label;
    change(relabelled.codegen);
    EXPECT_TRUE(refused(code, symbol, *graph, relabelled));
  }
  Graph<double> edited = *graph;
  auto const fused = std::ranges::find_if(edited.instructions, &rt::Instruction::fused);
  ASSERT_NE(fused, edited.instructions.end());
  ASSERT_NE(fused->a, fused->c);
  std::swap(fused->a, fused->c);
  EXPECT_TRUE(refused(code, symbol, edited, label));

  Secret other{};
  other[0] = 1;
  std::string const foreign =
      seal_symbol(sealed.link, kernel_mac(other, compiler().host_identity(), sealed.link, label, *graph, code));
  EXPECT_TRUE(refused(code, foreign, *graph, label));
  Secret const ours = *load_secret(secret_folder());
  std::string const elsewhere =
      seal_symbol(sealed.link, kernel_mac(ours, "another host", sealed.link, label, *graph, code));
  EXPECT_TRUE(refused(code, elsewhere, *graph, label));

  // Authentic but unlinkable: not an object, or no such symbol in it.
  std::vector<std::byte> const junk(256, std::byte{0x42});
  EXPECT_TRUE(refused(junk, compiler().seal(junk, "zuv_kernel_0", *graph, label), *graph, label));
  EXPECT_TRUE(refused(code, compiler().seal(code, "missing", *graph, label), *graph, label));
}

std::string hex(Mac const& mac) {
  std::string text;
  for (auto byte : mac) text += zuv::format("{:02x}", byte);
  return text;
}

std::span<std::uint8_t const> bytes(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// The reference implementation's test vectors (key "whats the Elvish word
// for friend", inputs of 0 and 1 bytes), whatever the parts.
TEST(JitSeal, KeyedHashMatchesTheReference) {
  Secret key{};
  std::memcpy(key.data(), "whats the Elvish word for friend", key.size());
  EXPECT_EQ(hex(keyed_hash(key, {})), "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
  std::uint8_t const zero = 0;
  EXPECT_EQ(hex(keyed_hash(key, {bytes(""), {&zero, 1}, bytes("")})),
            "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b");
  EXPECT_EQ(keyed_hash(key, {bytes("what do ya want "), bytes("for nothing?")}),
            keyed_hash(key, {bytes("what do ya want for nothing?")}));
  Secret other = key;
  other[31] ^= 1;
  EXPECT_NE(keyed_hash(other, {}), keyed_hash(key, {}));
}

TEST(JitSeal, TheSecretIsPrivateAndStable) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zuv-secret-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const root = pattern;
  std::filesystem::path const folder = root / "cache" / "zuv";

  auto const first = load_secret(folder);
  ASSERT_TRUE(first.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "kernel.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(load_secret(folder), first);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporaries left

  // Concurrent first uses agree on one secret.
  std::filesystem::path const shared = root / "shared";
  std::vector<std::optional<Secret>> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&] { slot = load_secret(shared); });
  for (auto& thread : threads) thread.join();
  for (auto const& secret : seen) EXPECT_EQ(secret, seen[0]);

  ::chmod((folder / "kernel.key").c_str(), 0644);
  EXPECT_FALSE(load_secret(folder).has_value());
  std::filesystem::remove(folder / "kernel.key");
  std::filesystem::create_symlink(shared / "kernel.key", folder / "kernel.key");
  EXPECT_FALSE(load_secret(folder).has_value());
  EXPECT_FALSE(load_secret({}).has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zuv::jit
