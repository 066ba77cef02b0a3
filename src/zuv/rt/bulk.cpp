#include "zuv/rt/bulk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "zuv/rt/fold.h"
#include "zuv/rt/simplify.h"

namespace zuv::rt {

Bulk::Lists& Bulk::spare() {
  thread_local Lists lists;
  return lists;
}

Bulk::Bulk(Builder<double>& arena) : arena_(arena) {
  std::swap(lists_, spare());
  lists_.steps.clear();
  lists_.numbers.clear();
  lists_.outputs.clear();
}

// The lists go back for the thread's next pass, unless a pass that ran
// meanwhile left larger ones.
Bulk::~Bulk() {
  Lists& kept = spare();
  if (lists_.steps.capacity() + lists_.outputs.capacity() > kept.steps.capacity() + kept.outputs.capacity()) std::swap(lists_, kept);
}

// The same number again is the same node (a NaN never is), so it is not
// written down again.
Term Bulk::constant_step(double number) {
  auto const bits = std::bit_cast<std::uint64_t>(number);
  if (last_constant_.kind == Term::Kind::step && bits == std::bit_cast<std::uint64_t>(last_number_) &&
      !std::isnan(number)) {
    return last_constant_;
  }
  lists_.numbers.push_back(number);
  lists_.steps.push_back(Step{.operands = {static_cast<std::uint32_t>(lists_.numbers.size() - 1), none, none}});
  last_constant_ = Term{.kind = Term::Kind::step, .index = static_cast<std::uint32_t>(lists_.steps.size() - 1)};
  last_number_ = number;
  return last_constant_;
}

namespace {

// How many steps ahead a step is planned: enough to cover the latency of
// the misses of the steps between. Constants are looked at twice as far
// ahead: fetched first, then found (a step over a constant is planned with
// the constant's node).
constexpr std::size_t distance = 32;
// Plans are kept until every step planned over them is made.
constexpr std::size_t window = 128;
static_assert(window >= 2 * distance && std::has_single_bit(window));

struct Planned {
  Node node;  // the node to intern, when `found` is none
  std::uint64_t hash = 0;
  std::array<std::uint32_t, 3> operands{none, none, none};  // the indices it was planned with
  std::uint32_t found = none;     // the existing node it gives
  std::uint32_t expected = none;  // the node it is expected to give; none: no plan
  std::uint8_t ahead = 0;         // bit k: operand k was expected, its step not made yet
  bool fresh = false;             // expected to be a new node
  bool kept = false;              // once made: made by this plan, giving the expected node
};

}  // namespace

// The steps in order, each planned `distance` steps before it is made. The
// number of new nodes expected and not yet made tells a new node's index.
std::vector<std::uint32_t> Bulk::run() {
  make_all();
  std::vector<std::uint32_t> nodes(lists_.outputs.size());
  for (std::size_t i = 0; i < lists_.outputs.size(); ++i) {
    Term const t = lists_.outputs[i];
    nodes[i] = t.kind == Term::Kind::step ? lists_.made[t.index] : t.index;
  }
  return nodes;
}

void Bulk::make_all() {
  std::size_t const n = lists_.steps.size();
  lists_.made.resize(n);
  std::size_t operations = 0;
  for (Step const& s : lists_.steps) operations += s.op != Op::constant;
  arena_.reserve(operations);
  std::array<Planned, window> ring;
  std::size_t done = 0;     // steps made
  std::size_t pending = 0;  // new nodes expected from steps planned and not made
  auto const slot = [&](std::size_t j) -> Planned& { return ring[j & (window - 1)]; };
  auto const step_constant = [&](Step const& s) { return constant_node(lists_.numbers[s.operands[0]]); };

  auto fetch = [&](std::size_t j) {
    if (lists_.steps[j].op == Op::constant) arena_.prefetch(node_hash(step_constant(lists_.steps[j])));
  };

  auto plan_step = [&](std::size_t j) {
    Step const& s = lists_.steps[j];
    Planned& p = slot(j);
    p.expected = none;
    p.found = none;
    p.ahead = 0;
    p.fresh = false;
    p.kept = false;
    if (s.op == Op::constant) {
      p.node = step_constant(s);
      p.hash = node_hash(p.node);
      p.expected = arena_.find(p.node, p.hash);
      if (p.expected == none) {
        p.expected = static_cast<std::uint32_t>(arena_.nodes.size() + pending++);
        p.fresh = true;
      }
      return;
    }
    // Without a plan the step is still expected to make a new node, so that
    // the steps after it expect the right indices.
    auto const unplanned = [&] {
      p.ahead = 0;
      p.fresh = true;
      ++pending;
    };
    OperandNode known[3];
    for (std::size_t k = 0; k < 3; ++k) {
      std::uint32_t const i = s.operands[k];
      if (i == none) continue;
      if ((s.from_steps >> k & 1) == 0) {
        known[k] = {i, &arena_.nodes[i]};
        continue;
      }
      if (i < done) {
        known[k] = {lists_.made[i], &arena_.nodes[lists_.made[i]]};
        continue;
      }
      Planned const& q = slot(i);
      if (q.expected == none) return unplanned();
      p.ahead |= static_cast<std::uint8_t>(1u << k);
      if (q.fresh) known[k] = {q.expected, &q.node};
      else if (q.expected < arena_.nodes.size()) known[k] = {q.expected, &arena_.nodes[q.expected]};
      else return unplanned();
    }
    p.operands = {known[0].index, known[1].index, known[2].index};
    p.found = plan(s.op, known[0], known[1], known[2].index, p.node);
    if (p.found != none) {
      p.expected = p.found;
      return;
    }
    p.hash = node_hash(p.node);
    arena_.prefetch(p.hash);
    p.expected = static_cast<std::uint32_t>(arena_.nodes.size() + pending++);
    p.fresh = true;
  };

  auto make_step = [&](std::size_t j) {
    Step const& s = lists_.steps[j];
    Planned& p = slot(j);
    std::uint32_t result;
    if (s.op == Op::constant) {
      result = arena_.intern(p.node, p.hash);
      p.kept = result == p.expected;
    } else {
      // Compared one by one: the operands are just stored, and a wider read
      // of them would wait for the stores.
      auto const operand = [&](std::size_t k) {
        return (s.from_steps >> k & 1) ? lists_.made[s.operands[k]] : s.operands[k];
      };
      std::uint32_t const a = operand(0);
      std::uint32_t const b = operand(1);
      std::uint32_t const c = operand(2);
      bool as_planned = p.expected != none && a == p.operands[0] && b == p.operands[1] && c == p.operands[2];
      for (std::size_t k = 0; k < 3 && as_planned; ++k) {
        if (p.ahead >> k & 1) as_planned = slot(s.operands[k]).kept;
      }
      if (as_planned) result = p.found != none ? p.found : arena_.intern(p.node, p.hash);
      else result = make(arena_, s.op, a, b, c);
      p.kept = as_planned && result == p.expected;
    }
    if (p.fresh) --pending;
    lists_.made[j] = result;
    ++done;
  };

  for (std::size_t j = 0; j < std::min(2 * distance, n); ++j) fetch(j);
  for (std::size_t j = 0; j < std::min(distance, n); ++j) plan_step(j);
  for (std::size_t j = 0; j < n; ++j) {
    make_step(j);
    if (j + 2 * distance < n) fetch(j + 2 * distance);
    if (j + distance < n) plan_step(j + distance);
  }
}

}  // namespace zuv::rt
