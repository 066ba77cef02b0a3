// The array trace's bulk passes without Python: extended Rosenbrock and the
// 1-D Brusselator written as the array layer's symbol arrays, element-wise
// passes and sum trees, in the order the array models of
// bench/array_trace.py call them. Per pass: CPU ns per node made; in all:
// CPU ns per element. Each trace runs in a fresh arena; the first run of a
// process pays for fresh pages, later runs reuse memory the allocator kept.
//
//   bulk_passes [rosenbrock|brusselator] [n] [runs]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zuv/rt/array.h"

namespace {

using namespace zuv::rt;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Running totals for one step of the model. Every trace that shares the vector adds to the same
// entry, so `seconds` and `nodes` cover several runs until `print` divides them.
struct Pass {
  std::string name;
  double seconds = 0.0;
  std::size_t nodes = 0;
};

// A vector of nodes or one bare number, read from `offset` with `stride`.
struct View {
  // Null marks a bare number. Otherwise it points at a vector the caller owns, which must outlive
  // the view.
  std::vector<std::uint32_t> const* nodes = nullptr;
  double number = 0.0;
  std::ptrdiff_t offset = 0;
  std::ptrdiff_t stride = 1;

  // For a bare number the operand holds the address of this view's own `number`, so the view must
  // stay alive and in place while the operand is in use. Its stride of 0 makes every element read
  // that same value.
  Operand operand() const {
    if (nodes == nullptr) return Operand{nullptr, &number, {0}};
    return Operand{nodes->data() + offset, nullptr, {stride}};
  }
};

// Only the address of `v` is kept, so pass a named vector; a temporary would be gone by the end of
// the full expression.
View all(std::vector<std::uint32_t> const& v) { return View{&v}; }
View number(double value) { return View{.number = value}; }

class Trace {
 public:
  explicit Trace(std::vector<Pass>& passes) : passes_(passes) {}

  std::vector<std::uint32_t> symbols(std::size_t n) {
    return timed("symbols", [&] { return symbol_array(arena_, "x", std::uint32_t(n), 0).nodes; });
  }
  // `views` is taken by value and lives through the whole call, which keeps the numbers that the
  // operands point at alive. Building the operand list is part of the timed work.
  std::vector<std::uint32_t> apply(char const* name, ElementOp e, std::ptrdiff_t length, std::vector<View> views) {
    return timed(name, [&] {
      std::vector<Operand> operands;
      // The loop variable has to be a reference: a copy would die after each iteration and leave
      // the operand pointing at a dead `number`.
      for (View const& v : views) operands.push_back(v.operand());
      return elementwise(arena_, {length}, operands, e);
    });
  }
  std::vector<std::uint32_t> sum(std::vector<std::uint32_t> const& v) {
    return timed("sum", [&] { return reduce(arena_, Op::add, {std::ptrdiff_t(v.size())}, all(v).operand(), 0, 0.0); });
  }
  // Copies `length` node ids from each part and makes no new nodes, so this pass reports 0 nodes
  // and 0 ns per node, though its time still enters the total. Each part must be a view of nodes,
  // since `p.nodes` is dereferenced without a test for a bare number.
  std::vector<std::uint32_t> join(std::vector<View> const& parts, std::ptrdiff_t length) {
    return timed("concatenate", [&] {
      std::vector<std::uint32_t> out;
      for (View const& p : parts) {
        for (std::ptrdiff_t i = 0; i < length; ++i) out.push_back((*p.nodes)[std::size_t(p.offset + i * p.stride)]);
      }
      return out;
    });
  }

 private:
  template <class F>
  std::vector<std::uint32_t> timed(char const* name, F const& f) {
    // Nodes made are measured as the arena's growth across `f`, so whatever `f` returns, only
    // additions to the arena count.
    std::size_t const before = arena_.nodes.size();
    double const start = cpu_seconds();
    std::vector<std::uint32_t> out = f();
    double const seconds = cpu_seconds() - start;
    // The first trace on a vector appends an entry per step; later traces find it at the same
    // index and add to it. This holds only while all traces sharing the vector make the same calls
    // in the same order, because names are not compared.
    if (step_ == passes_.size()) passes_.push_back(Pass{name});
    passes_[step_].seconds += seconds;
    passes_[step_].nodes += arena_.nodes.size() - before;
    ++step_;
    return out;
  }

  Builder<double> arena_;
  std::vector<Pass>& passes_;
  // Index of the next pass. Matching by position keeps the two "0.02 * lap" passes of one trace in
  // separate rows.
  std::size_t step_ = 0;
};

ElementOp op(Op o) { return ElementOp{Combine::apply, o}; }
ElementOp const minus{Combine::subtract, Op::add};

void rosenbrock(Trace& t, std::size_t n) {
  // Number of pairs. With n = 6, m is 3, `a` reads symbols 0, 2, 4 and `b` reads 1, 3, 5. An odd n
  // leaves the last symbol out of every pair.
  auto const m = std::ptrdiff_t(n / 2);
  auto const x = t.symbols(n);
  View const a{&x, 0, 0, 2};
  View const b{&x, 0, 1, 2};
  auto const a2 = t.apply("a ** 2", op(Op::pow), m, {a, number(2.0)});
  auto const d = t.apply("b - a2", minus, m, {b, all(a2)});
  auto const d2 = t.apply("d ** 2", op(Op::pow), m, {all(d), number(2.0)});
  auto const t1 = t.apply("100 * d2", op(Op::mul), m, {number(100.0), all(d2)});
  auto const e = t.apply("1 - a", minus, m, {number(1.0), a});
  auto const e2 = t.apply("e ** 2", op(Op::pow), m, {all(e), number(2.0)});
  auto const s = t.apply("t1 + e2", op(Op::add), m, {all(t1), all(e2)});
  t.sum(s);
}

void brusselator(Trace& t, std::size_t n) {
  auto const m = std::ptrdiff_t(n / 2);
  auto const y = t.symbols(n);
  View const u{&y, 0, 0, 1};
  // The second half of the symbols: with n = 6, `u` covers 0 to 2 and `v` covers 3 to 5.
  View const v{&y, 0, m, 1};
  // Builds prev - 2w + next over a ring, reading `w` as contiguous and ignoring its stride. For m
  // = 3, prev is {w2, w0, w1} and next is {w1, w2, w0}. These copies are made outside `timed`, so
  // they appear in no pass.
  auto const lap = [&](View w) {
    // The ring's neighbours, as concatenate copies them.
    std::vector<std::uint32_t> prev{(*w.nodes)[std::size_t(w.offset + m - 1)]};
    std::vector<std::uint32_t> next;
    for (std::ptrdiff_t i = 0; i + 1 < m; ++i) prev.push_back((*w.nodes)[std::size_t(w.offset + i)]);
    for (std::ptrdiff_t i = 1; i < m; ++i) next.push_back((*w.nodes)[std::size_t(w.offset + i)]);
    next.push_back((*w.nodes)[std::size_t(w.offset)]);
    auto const twice = t.apply("2 * w", op(Op::mul), m, {number(2.0), w});
    auto const first = t.apply("prev - 2w", minus, m, {all(prev), all(twice)});
    return t.apply("+ next", op(Op::add), m, {all(first), all(next)});
  };
  auto const uu = t.apply("u * u", op(Op::mul), m, {u, u});
  auto const uuv = t.apply("uu * v", op(Op::mul), m, {all(uu), v});
  auto const r1 = t.apply("1 + uuv", op(Op::add), m, {number(1.0), all(uuv)});
  auto const bu = t.apply("4 * u", op(Op::mul), m, {number(4.0), u});
  auto const r2 = t.apply("- 4u", minus, m, {all(r1), all(bu)});
  auto const lu = lap(u);
  auto const au = t.apply("0.02 * lap", op(Op::mul), m, {number(0.02), all(lu)});
  auto const du = t.apply("+ 0.02 lap", op(Op::add), m, {all(r2), all(au)});
  auto const cu = t.apply("3 * u", op(Op::mul), m, {number(3.0), u});
  auto const s1 = t.apply("- uuv", minus, m, {all(cu), all(uuv)});
  auto const lv = lap(v);
  auto const av = t.apply("0.02 * lap", op(Op::mul), m, {number(0.02), all(lv)});
  auto const dv = t.apply("+ 0.02 lap", op(Op::add), m, {all(s1), all(av)});
  t.join({all(du), all(dv)}, m);
}

}  // namespace

int main(int argc, char** argv) {
  std::string const model = argc > 1 ? argv[1] : "rosenbrock";
  std::size_t const n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  int const runs = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<Pass> first;
  std::vector<Pass> later;
  for (int r = 0; r < runs; ++r) {
    // The first run gets a vector of its own, which keeps its page costs out of the later
    // averages. The trace and its arena are destroyed at the end of each iteration, before the
    // next run starts.
    Trace t(r == 0 ? first : later);
    (model == "brusselator" ? brusselator : rosenbrock)(t, n);
  }
  auto const print = [&](char const* title, std::vector<Pass> const& passes, int count) {
    // With a single run there are no later ones, and the divisions by `count` below must not be
    // reached.
    if (count == 0) return;
    double total = 0.0;
    std::size_t nodes = 0;
    std::printf("%s (%d run%s)\n", title, count, count == 1 ? "" : "s");
    for (Pass const& p : passes) {
      total += p.seconds;
      nodes += p.nodes;
      // Nodes are shown per run, while ns per node divides two totals, so the run count cancels
      // out. For example, 400 nodes and 8 microseconds over 4 runs print as 100 nodes and 20 ns
      // per node.
      std::printf("  %-12s %9zu nodes %7.1f ns/node\n", p.name.c_str(), p.nodes / std::size_t(count),
                  p.nodes ? p.seconds / double(p.nodes) * 1e9 : 0.0);
    }
    std::printf("  all          %9zu nodes %7.1f ns/node %7.1f ns/element\n", nodes / std::size_t(count),
                total / double(nodes) * 1e9, total / double(count) / double(n) * 1e9);
  };
  print("first", first, 1);
  print("later", later, runs - 1);
}
