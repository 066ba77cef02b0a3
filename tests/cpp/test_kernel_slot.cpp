#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "random_graph.h"
#include "zuv/jit/compiler_instance.h"
#include "zuv/jit/kernel_slot.h"
#include "zuv/jit/retained.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/make_graph.h"

namespace zuv::jit {
namespace {

using rt::Want;
using Compiled = rt::detail::Compiled<double>;
using GraphPtr = std::shared_ptr<rt::Graph<double> const>;

GraphPtr random_graph(unsigned seed) {
  std::mt19937_64 rng(seed);
  rt::testing::RandomProgram random = rt::testing::random_program(rng, 3, 0, 40);
  random.blocks.value.push_back(static_cast<std::uint32_t>(random.arena.nodes.size() - 1));
  return std::make_shared<rt::Graph<double> const>(
      rt::make_graph(random.arena, std::move(random.blocks), {}, {}, true));
}

// Builds programs around one Graph and counts how often it is asked to.
struct Builder {
  GraphPtr graph;
  int builds = 0;

  void operator()(KernelSlot& slot, Want, KernelRequest const&) {
    ++builds;
    auto program = std::make_shared<Compiled>();
    program->graph = graph;
    slot.program = std::move(program);
  }
};

Program acquire(KernelSlot& slot, std::uint64_t points, KernelRequest const& request, Builder& builder,
                Want want = Want::Jacobian) {
  return acquire_kernel(slot, want, points, request, ProgramMaker(builder));
}

Options with_backend(Backend backend) {
  Options options;
  options.backend = backend;
  return options;
}

// A compilation under the test's control: ready only once `run` is called.
struct FakeCompilation {
  std::shared_ptr<CompileJob> job;
  bool* ran;

  KernelFuture future() const { return KernelFuture(job); }
};

FakeCompilation fake(KernelResult result, bool* ran) {
  auto job = std::make_shared<CompileJob>([result, ran] {
    *ran = true;
    return result;
  });
  return {job, ran};
}

Kernel fake_kernel(KernelEntry entry) {
  return Kernel{.entry = entry, .keepalive = nullptr, .symbol = nullptr, .object = nullptr, .shape = {}, .codegen = {}};
}

void first_entry(double const* const*, double* const*, double* const*, double* const*, std::uint64_t) {}
void second_entry(double const* const*, double* const*, double* const*, double* const*, std::uint64_t) {}

CompilerInstance& real_compiler() {
  static CompilerInstance instance(&Compiler::create);
  return instance;
}

// Create functions that count their calls: one that makes the compiler and
// one that fails as a host without a target would.
int creations = 0;

std::expected<Compiler, CompileFailure> counted_compiler() {
  ++creations;
  return Compiler::create();
}

std::expected<Compiler, CompileFailure> missing_compiler() {
  ++creations;
  return std::unexpected(CompileFailure{errc::jit_target, "no target"});
}

// Polling never waits: a compilation nobody has run stays unrun, and the
// program comes back as it was.
TEST(KernelSlot, PollsWithoutWaiting) {
  Builder builder{random_graph(1)};
  KernelSlot slot;
  KernelRequest const request = kernel_request({});
  Program const built = acquire(slot, 0, request, builder);
  bool ran = false;
  FakeCompilation const compilation = fake(fake_kernel(&first_entry), &ran);
  slot.pending = compilation.future();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acquire(slot, 1000, request, builder), built);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(slot.pending.valid());

  compilation.job->run();
  Program const installed = acquire(slot, 0, request, builder);
  EXPECT_FALSE(slot.pending.valid());
  EXPECT_EQ(installed->entry(), &first_entry);
  EXPECT_EQ(installed->graph, built->graph);
  EXPECT_EQ(built->entry(), nullptr) << "a shared program is never changed";
  EXPECT_EQ(builder.builds, 1);
}

// What a finished compilation leaves in the slot, by its result and by the
// level of the kernel already installed.
TEST(KernelSlot, HarvestInstallsOnlyUsableBetterKernels) {
  struct Case {
    char const* name;
    KernelResult result;
    Level pending_level;
    bool installed_before;  // a kernel of level O2 already in the program
    KernelEntry expected;
  };
  std::vector<Case> const cases = {
      {"failure", std::unexpected(CompileFailure{errc::jit_module, "no"}), Level::O1, false, nullptr},
      {"null entry", fake_kernel(nullptr), Level::O1, false, nullptr},
      {"first kernel", fake_kernel(&second_entry), Level::O0, false, &second_entry},
      {"lower level", fake_kernel(&second_entry), Level::O1, true, &first_entry},
      {"same level", fake_kernel(&second_entry), Level::O2, true, &first_entry},
      {"higher level", fake_kernel(&second_entry), Level::O3, true, &second_entry},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Builder builder{random_graph(2)};
    KernelSlot slot;
    acquire(slot, 0, kernel_request({}), builder);
    if (c.installed_before) {
      auto program = std::make_shared<Compiled>(*slot.program);
      program->kernel = fake_kernel(&first_entry);
      program->kernel_level = Level::O2;
      slot.program = std::move(program);
    }
    bool ran = false;
    FakeCompilation const compilation = fake(c.result, &ran);
    compilation.job->run();
    slot.pending = compilation.future();
    slot.pending_level = c.pending_level;
    Program const program = acquire(slot, 0, kernel_request({}), builder);
    EXPECT_FALSE(slot.pending.valid());
    EXPECT_EQ(program->entry(), c.expected);
    if (c.expected == &second_entry) {
      EXPECT_EQ(program->kernel_level, c.pending_level);
    }
  }
}

// An exception left in the future comes out of the acquisition that finds it,
// once; the slot goes on interpreting.
TEST(KernelSlot, HarvestRethrowsOnce) {
  Builder builder{random_graph(3)};
  KernelSlot slot;
  acquire(slot, 0, kernel_request({}), builder);
  auto job = std::make_shared<CompileJob>([]() -> KernelResult { throw std::runtime_error("lost"); });
  job->run();
  slot.pending = KernelFuture(job);
  EXPECT_THROW(acquire(slot, 0, kernel_request({}), builder), std::runtime_error);
  EXPECT_FALSE(slot.pending.valid());
  EXPECT_EQ(acquire(slot, 0, kernel_request({}), builder)->entry(), nullptr);
}

TEST(KernelSlot, CompileStartsWhenTheProgramIsBuilt) {
  Builder builder{random_graph(4)};
  KernelSlot slot;
  Options options = with_backend(Backend::COMPILE);
  options.codegen.codegen_level = Level::O2;
  KernelRequest const request = kernel_request(options, {}, &real_compiler());
  ASSERT_NE(request.compiler, nullptr);
  Program const built = acquire(slot, 0, request, builder);
  ASSERT_TRUE(slot.pending.valid());
  EXPECT_EQ(slot.pending_level, Level::O2);
  slot.pending.wait();
  Program const installed = acquire(slot, 0, request, builder);
  ASSERT_NE(installed->entry(), nullptr);
  EXPECT_EQ(installed->kernel_level, Level::O2);
  EXPECT_EQ(installed->graph, built->graph);
  // Nothing more is compiled for the slot.
  acquire(slot, 5, request, builder);
  EXPECT_FALSE(slot.pending.valid());
  EXPECT_EQ(builder.builds, 1);
}

// ADAPT counts points, not calls; the acquisition whose points reach the
// threshold requests the compilation and still gets the interpreted program.
TEST(KernelSlot, AdaptCompilesAtTheThreshold) {
  Builder builder{random_graph(5)};
  KernelSlot slot;
  Options options = with_backend(Backend::ADAPT);
  options.warm_points = 100;
  KernelRequest const request = kernel_request(options, {}, &real_compiler());
  acquire(slot, 60, request, builder);
  acquire(slot, 0, request, builder);
  acquire(slot, 39, request, builder);
  EXPECT_EQ(slot.points_seen, 99u);
  EXPECT_FALSE(slot.pending.valid());
  EXPECT_FALSE(slot.decided);
  Program const crossing = acquire(slot, 1, request, builder);
  EXPECT_EQ(crossing->entry(), nullptr);
  ASSERT_TRUE(slot.pending.valid());
  EXPECT_TRUE(slot.decided);
  slot.pending.wait();
  acquire(slot, 7, request, builder);
  EXPECT_EQ(slot.points_seen, 100u) << "a decided slot stops counting";
  EXPECT_NE(slot.program->entry(), nullptr);

  KernelSlot batch;
  acquire(batch, 1000, request, builder);
  EXPECT_TRUE(batch.pending.valid()) << "one batch past the threshold, on the acquisition that builds";
}

TEST(KernelSlot, AdaptWithoutWarmPointsCompilesOnFirstAcquisition) {
  Builder builder{random_graph(6)};
  KernelSlot slot;
  Options options = with_backend(Backend::ADAPT);
  options.warm_points = 0;
  acquire(slot, 0, kernel_request(options, {}, &real_compiler()), builder);
  EXPECT_TRUE(slot.pending.valid());
  EXPECT_TRUE(slot.decided);
}

GraphPtr long_graph(unsigned seed, std::size_t operations) {
  std::mt19937_64 rng(seed);
  rt::testing::RandomProgram random = rt::testing::random_program(rng, 3, 0, operations);
  // Results all along, so that nearly every node is computed.
  random.blocks = {};
  for (std::size_t node = random.arena.nodes.size() - 1; node >= 50; node -= 50)
    random.blocks.value.push_back(static_cast<std::uint32_t>(node));
  return std::make_shared<rt::Graph<double> const>(
      rt::make_graph(random.arena, std::move(random.blocks), {}, {}, true));
}

Codegen chosen(Level opt, Level codegen, StatedLevels stated = {true, true}) {
  Codegen c;
  c.opt_level = opt;
  c.codegen_level = codegen;
  c.stated = stated;
  return c;
}

// A long program's levels are lowered only where nobody chose them: set from
// Python, or holding another value than the default.
TEST(Levels, LowersOnlyUnchosenLevels) {
  struct Case {
    char const* name;
    std::size_t instructions;
    Codegen codegen;
    Level opt;
    Level codegen_level;
  };
  Case const cases[] = {
      {"short, defaults", 8191, Codegen{}, Level::O3, Level::O1},
      {"long, defaults", 8192, Codegen{}, Level::O0, Level::O0},
      {"long, defaults set", 8192, chosen(Level::O3, Level::O1), Level::O3, Level::O1},
      {"long, opt set", 8192, chosen(Level::O3, Level::O1, {true, false}), Level::O3, Level::O0},
      {"long, codegen set", 8192, chosen(Level::O3, Level::O1, {false, true}), Level::O0, Level::O1},
      {"long, other values", 9000, chosen(Level::O2, Level::O3, {false, false}), Level::O2, Level::O3},
  };
  for (Case const& c : cases) {
    Codegen const built = build_levels(c.instructions, c.codegen);
    EXPECT_EQ(built.opt_level, c.opt) << c.name;
    EXPECT_EQ(built.codegen_level, c.codegen_level) << c.name;
  }
  EXPECT_EQ(chosen(Level::O3, Level::O1), Codegen{}) << "who chose a level is no part of the record's value";
}

// At warm_points ADAPT asks for a kernel, the quickest first where the levels
// asked for cannot arrive before the interpretation they replace (as much
// again as the want has interpreted); those levels follow once they can.
TEST(Adapt, AsksAtTheThresholdAndForBetterLevelsOnceTheyArriveInTime) {
  std::size_t const mid = 4000;
  std::size_t const huge = 100000;
  Codegen const quick = quickest_levels(Codegen{});
  double const quick_mid = build_seconds(mid, quick);
  double const best_mid = build_seconds(mid, Codegen{});
  ASSERT_LT(prompt_seconds, quick_mid);
  ASSERT_LT(quick_mid, best_mid);
  struct Case {
    char const* name;
    std::size_t instructions;
    double interpreted;
    Codegen codegen;
    bool interim;
    std::optional<Codegen> levels;
    bool final;
  };
  Case const cases[] = {
      {"a short program at once", 40, 0.0, Codegen{}, false, Codegen{}, true},
      {"a tiny call on a huge program asks at once", huge, 1e-3, Codegen{}, false, quick, true},
      {"a huge program, long interpreted", huge, 1e5, Codegen{}, false, quick, true},
      {"chosen levels are kept", huge, 1e5, chosen(Level::O3, Level::O1), false, chosen(Level::O3, Level::O1), true},
      {"chosen levels are asked for at the threshold", huge, 1e-3, chosen(Level::O3, Level::O1), false,
       chosen(Level::O3, Level::O1), true},
      {"an interim kernel first", mid, (quick_mid + best_mid) / 2, Codegen{}, false, quick, false},
      {"one interim kernel only", mid, (quick_mid + best_mid) / 2, Codegen{}, true, std::nullopt, false},
      {"no interim at the same codegen level", mid, (quick_mid + best_mid) / 2,
       chosen(Level::O3, Level::O1, {false, true}), false, chosen(Level::O3, Level::O1), true},
      {"then the levels asked for", mid, best_mid, Codegen{}, true, Codegen{}, true},
  };
  for (Case const& c : cases) {
    AdaptRequest const got = adapt_request(c.instructions, c.interpreted, c.codegen, c.interim);
    ASSERT_EQ(got.levels.has_value(), c.levels.has_value()) << c.name;
    EXPECT_EQ(got.final, c.final) << c.name;
    if (!c.levels) continue;
    EXPECT_EQ(got.levels->opt_level, c.levels->opt_level) << c.name;
    EXPECT_EQ(got.levels->codegen_level, c.levels->codegen_level) << c.name;
  }
}

// At the threshold a long program gets a quick interim kernel at once; the
// levels asked for follow once the want has interpreted as long as their
// build takes, and that kernel replaces the interim one.
TEST(KernelSlot, AdaptAsksForAQuickKernelFirstAndTheBetterOneLater) {
  Builder builder{long_graph(8, 4000)};
  std::size_t const instructions = builder.graph->instructions.size();
  ASSERT_GT(build_seconds(instructions, Codegen{}), prompt_seconds);
  KernelSlot slot;
  Options options = with_backend(Backend::ADAPT);
  options.warm_points = 0;
  KernelRequest const request = kernel_request(options, {}, &real_compiler());
  acquire(slot, 0, request, builder);
  ASSERT_TRUE(slot.pending.valid()) << "the threshold asks at once";
  EXPECT_EQ(slot.pending_level, Level::O0);
  EXPECT_FALSE(slot.decided);
  slot.pending.wait();
  EXPECT_EQ(acquire(slot, 1, request, builder)->kernel_level, Level::O0);
  while (!slot.decided) acquire(slot, 100000, request, builder);
  EXPECT_LE(build_seconds(instructions, Codegen{}), slot.interpreted);
  ASSERT_TRUE(slot.pending.valid());
  EXPECT_EQ(slot.pending_level, Level::O1);
  slot.pending.wait();
  EXPECT_EQ(acquire(slot, 1, request, builder)->kernel_level, Level::O1);
}

// The level a kernel records is the one it was built at.
TEST(KernelSlot, KernelsRecordTheLevelsTheyWereBuiltAt) {
  Builder builder{long_graph(9, 20000)};
  ASSERT_GE(builder.graph->instructions.size(), 8192u);
  for (Codegen const codegen : {Codegen{}, chosen(Level::O3, Level::O1, {false, true})}) {
    KernelSlot slot;
    Options options = with_backend(Backend::COMPILE);
    options.codegen = codegen;
    KernelRequest const request = kernel_request(options, {}, &real_compiler());
    acquire(slot, 0, request, builder);
    ASSERT_TRUE(slot.pending.valid());
    slot.pending.wait();
    Program const installed = acquire(slot, 0, request, builder);
    ASSERT_NE(installed->entry(), nullptr);
    Level const level = codegen.stated.codegen ? Level::O1 : Level::O0;
    EXPECT_EQ(installed->kernel_level, level);
    EXPECT_EQ(installed->kernel->codegen.codegen_level, level);
    EXPECT_EQ(installed->kernel->codegen.opt_level, Level::O0);
  }
}

TEST(KernelSlot, OnlyCompileAndAdaptCarryACompiler) {
  creations = 0;
  CompilerInstance counted(&counted_compiler);
  EXPECT_EQ(kernel_request(with_backend(Backend::INTERPRET), {}, &counted).compiler, nullptr);
  EXPECT_EQ(kernel_request(with_backend(Backend::DEVICE), {}, &counted).compiler, nullptr);
  EXPECT_EQ(creations, 0) << "made on first need only";
  EXPECT_NE(kernel_request(with_backend(Backend::COMPILE), {}, &counted).compiler, nullptr);
  EXPECT_NE(kernel_request(with_backend(Backend::ADAPT), {}, &counted).compiler, nullptr);
  EXPECT_EQ(creations, 1);
}

// A compiler that cannot be made is tried once and then counts as absent:
// every backend interprets, nothing is pending, nothing is collected.
TEST(KernelSlot, MissingCompilerInterprets) {
  creations = 0;
  CompilerInstance missing(&missing_compiler);
  for (Backend backend : {Backend::COMPILE, Backend::ADAPT}) {
    Options options = with_backend(backend);
    options.warm_points = 0;
    KernelRequest const request = kernel_request(options, {}, &missing);
    EXPECT_EQ(request.compiler, nullptr);
    Builder builder{random_graph(7)};
    KernelSlot slot;
    for (std::uint64_t points : {0u, 1u, 100000u}) {
      EXPECT_EQ(acquire(slot, points, request, builder)->entry(), nullptr);
      EXPECT_FALSE(slot.pending.valid());
      EXPECT_EQ(slot.points_seen, 0u);
    }
    std::array<KernelSlot, rt::want_count> slots;
    EXPECT_TRUE(collect_retained(slots, options, missing.get()).empty());
  }
  EXPECT_EQ(creations, 1);
}

// Slots holding a compiled Jacobian (with object code) and Value (without),
// and a pending Hessian. Adoption authenticates code with the secret kept in
// the private cache folder that this test binary sets up for every test.
struct Saved {
  GraphPtr graph = random_graph(8);
  std::array<KernelSlot, rt::want_count> slots;
  Options options = with_backend(Backend::COMPILE);

  Saved() {
    Compiler& compiler = *real_compiler().get();
    Builder builder{graph};
    KernelRequest const request = kernel_request(options, {}, &real_compiler());
    for (Want want : {Want::Jacobian, Want::Hessian}) acquire(slots[static_cast<std::size_t>(want)], 0, request, builder, want);
    KernelSlot& jacobian = slots[static_cast<std::size_t>(Want::Jacobian)];
    jacobian.pending.wait();
    acquire(jacobian, 0, request, builder);
    Options plain = options;
    plain.retain_object = false;
    KernelResult const without = compiler.compile_async(graph, plain).get();
    auto value = std::make_shared<Compiled>();
    value->graph = graph;
    value->kernel = *without;
    slots[static_cast<std::size_t>(Want::Value)].program = std::move(value);
  }
};

TEST(Retained, CollectsInstalledKernelsWithObjectCode) {
  Saved saved;
  Compiler const* compiler = real_compiler().get();
  std::vector<RetainedObject> const objects = collect_retained(saved.slots, saved.options, compiler);
  ASSERT_EQ(objects.size(), 1u);
  RetainedObject const& object = objects[0];
  Kernel const& kernel = *saved.slots[1].program->kernel;
  EXPECT_EQ(object.want, 1);
  EXPECT_EQ(object.symbol.substr(0, object.symbol.find('#')), *kernel.symbol);  // sealed
  EXPECT_EQ(object.host, compiler->host_identity());
  EXPECT_EQ(object.digest, graph_digest(*saved.graph));
  EXPECT_EQ(object.code, *kernel.object);
  Codegen expected = saved.options.codegen;
  expected.lanes.width_ = 1;  // points below 8 and no width stated
  EXPECT_EQ(object.codegen, expected);
  // A field changed after compiling (through the bound options) does not relabel the code.
  Options changed = saved.options;
  changed.codegen.veclib = VecLib::LIBMVEC;
  EXPECT_EQ(collect_retained(saved.slots, changed, compiler).front().codegen, expected);

  Options interpret = saved.options;
  interpret.backend = Backend::INTERPRET;
  EXPECT_TRUE(collect_retained(saved.slots, interpret, compiler).empty());
}

// A program built under COMPILE takes the first object that matches on every
// key instead of compiling; anything that differs compiles afresh.
TEST(Retained, AdoptsOnlyAnExactMatch) {
  Saved saved;
  std::vector<RetainedObject> const objects = collect_retained(saved.slots, saved.options, real_compiler().get());
  ASSERT_EQ(objects.size(), 1u);
  RetainedObject const& good = objects[0];
  auto adopted = [&](std::vector<RetainedObject> const& offered, Options const& options,
                     Want want = Want::Jacobian) {
    Builder builder{saved.graph};
    KernelSlot slot;
    Program const program = acquire(slot, 0, kernel_request(options, offered, &real_compiler()), builder, want);
    bool const took = program->entry() != nullptr;
    EXPECT_EQ(took, slot.decided);
    EXPECT_NE(took, slot.pending.valid()) << "adopted, or compiling";
    return took;
  };
  EXPECT_TRUE(adopted({good}, saved.options));
  auto changed = [&](auto change) {
    RetainedObject object = good;
    change(object);
    return object;
  };
  EXPECT_FALSE(adopted({changed([](RetainedObject& o) { o.want = 0; })}, saved.options));
  EXPECT_FALSE(adopted({changed([](RetainedObject& o) { o.digest ^= 1; })}, saved.options));
  EXPECT_FALSE(adopted({changed([](RetainedObject& o) { o.host += " "; })}, saved.options));
  EXPECT_FALSE(adopted({changed([](RetainedObject& o) { o.code.clear(); })}, saved.options));
  for (auto change : std::vector<void (*)(Codegen&)>{
           [](Codegen& c) { c.lanes.width_ = 2; }, [](Codegen& c) { c.opt_level = Level::O2; },
           [](Codegen& c) { c.codegen_level = Level::O2; }, [](Codegen& c) { c.slp = true; },
           [](Codegen& c) { c.loop_vectorize = true; }, [](Codegen& c) { c.veclib = VecLib::AUTO; },
           [](Codegen& c) { c.contract = false; }}) {
    Options options = saved.options;
    change(options.codegen);
    EXPECT_FALSE(adopted({good}, options));
  }
  // Labels changed to match the request are the file's word only: the MAC
  // covers them, so code made for one want or setting is not taken for another.
  EXPECT_FALSE(adopted({changed([](RetainedObject& o) { o.want = 6; })}, saved.options, Want::Gradient));
  Options libmvec = saved.options;
  libmvec.codegen.veclib = VecLib::LIBMVEC;
  EXPECT_FALSE(adopted({changed([](RetainedObject& o) { o.codegen.veclib = VecLib::LIBMVEC; })}, libmvec));
  // Skipped objects do not stop the search; a failed link does.
  EXPECT_TRUE(adopted({changed([](RetainedObject& o) { o.want = 0; }), good}, saved.options));
  RetainedObject forged = good;
  forged.code[forged.code.size() / 2] ^= std::byte{1};
  EXPECT_FALSE(adopted({forged, good}, saved.options));

  Options adapt = saved.options;
  adapt.backend = Backend::ADAPT;
  EXPECT_TRUE(adopted({good}, adapt));
}

// An adopted kernel computes what the interpreter computes.
TEST(Retained, AdoptedKernelComputes) {
  Saved saved;
  std::vector<RetainedObject> const objects = collect_retained(saved.slots, saved.options, real_compiler().get());
  Builder builder{saved.graph};
  KernelSlot slot;
  Program const program = acquire(slot, 0, kernel_request(saved.options, objects, &real_compiler()), builder);
  ASSERT_NE(program->entry(), nullptr);
  EXPECT_EQ(program->kernel_level, saved.options.codegen.codegen_level);
  rt::Graph<double> const& graph = *saved.graph;
  std::vector<double> point = {0.5, -1.25, 3.0};
  std::vector<double const*> inputs;
  for (double const& v : point) inputs.push_back(&v);
  std::vector<double> results(graph.results.size());
  std::array<std::vector<double*>, 3> blocks;
  for (std::size_t b = 0, k = 0; b < 3; ++b) {
    for (std::size_t i = 0; i < rt::result_block(graph, b).size(); ++i) blocks[b].push_back(&results[k++]);
  }
  program->entry()(inputs.data(), blocks[0].data(), blocks[1].data(), blocks[2].data(), 1);
  std::vector<double> slots(graph.nodes.size());
  rt::interpret_one(graph, point.data(), graph.instructions, slots.data());
  for (std::size_t k = 0; k < results.size(); ++k) {
    double const expected = slots[graph.results[k]];
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(results[k]));
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(results[k]), std::bit_cast<std::uint64_t>(expected)) << k;
    }
  }
}

}  // namespace
}  // namespace zuv::jit
