#include "zuv/rt/array.h"

#include <algorithm>
#include <bit>

namespace zuv::rt {

namespace {

std::size_t digits(std::uint32_t largest) {
  std::size_t count = 1;
  while (largest >= 10) largest /= 10, ++count;
  return count;
}

void append_index(std::string& out, std::uint32_t index, std::size_t width) {
  out.push_back('_');
  std::size_t const end = out.size() + width;
  out.resize(end, '0');
  for (std::size_t at = end; index != 0; index /= 10) out[--at] = static_cast<char>('0' + index % 10);
}

auto find_array(Builder<double> const& arena, std::string_view name) {
  return std::lower_bound(arena.arrays.begin(), arena.arrays.end(), name,
                          [](ArraySymbols const& a, std::string_view n) { return a.name < n; });
}

// Adds `fresh` (sorted, none of them present) in one merge: each existing
// var node is renumbered once, and the new var nodes are made in `fresh`'s
// order, as one intern_symbol after the other would leave them.
std::vector<std::uint32_t> insert_symbols(Builder<double>& arena, std::vector<std::string> fresh) {
  std::size_t const m = arena.names.size();
  std::size_t const k = fresh.size();
  ensure_room_for_node(arena.nodes.size() + k);
  std::vector<std::string> names;
  std::vector<std::uint32_t> symbol_nodes;
  std::vector<std::uint32_t> slots(k);
  names.reserve(m + k);
  symbol_nodes.reserve(m + k);
  for (std::size_t i = 0, j = 0; i < m || j < k;) {
    auto const slot = static_cast<std::uint32_t>(names.size());
    if (j == k || (i < m && arena.names[i] < fresh[j])) {
      arena.nodes[arena.symbol_nodes[i]].slot = slot;
      names.push_back(std::move(arena.names[i]));
      symbol_nodes.push_back(arena.symbol_nodes[i++]);
    } else {
      slots[j] = slot;
      names.push_back(std::move(fresh[j++]));
      symbol_nodes.push_back(none);
    }
  }
  std::vector<std::uint32_t> made(k);
  arena.reserve(k);
  for (std::size_t j = 0; j < k; ++j) {
    if (j + lookahead_distance < k) arena.prefetch(Node{.op = Op::var, .slot = slots[j + lookahead_distance]});
    made[j] = arena.intern(Node{.op = Op::var, .slot = slots[j]});
    symbol_nodes[slots[j]] = made[j];
  }
  arena.names = std::move(names);
  arena.symbol_nodes = std::move(symbol_nodes);
  return made;
}

// The first name of sorted `a` that sorted `b` also holds.
std::string const* first_common(std::vector<std::string> const& a, std::vector<std::string> const& b) {
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j) ++i;
    else if (*j < *i) ++j;
    else return &*i;
  }
  return nullptr;
}

// An element name's indices after the base name and its underscore: one
// index for a vector, two for a matrix, each with its digit count.
struct ElementIndex {
  std::size_t widths[2] = {0, 0};
  std::uint64_t index[2] = {0, 0};
  std::size_t position = 0;
};

std::optional<ElementIndex> parse_indices(std::string_view rest) {
  ElementIndex e;
  for (int axis = 0; axis < 2; ++axis) {
    std::size_t width = 0;
    while (width < rest.size() && rest[width] >= '0' && rest[width] <= '9') {
      e.index[axis] = e.index[axis] * 10 + std::uint64_t(rest[width] - '0');
      ++width;
    }
    if (width == 0 || width > 10) return std::nullopt;
    e.widths[axis] = width;
    rest.remove_prefix(width);
    if (rest.empty()) return e;
    if (axis == 1 || rest[0] != '_') return std::nullopt;
    rest.remove_prefix(1);
  }
  return std::nullopt;
}

// The group's shape when its names are exactly every index of one, in order.
std::optional<ArrayLayout> complete(std::vector<ElementIndex> const& group) {
  bool const matrix = group[0].widths[1] != 0;
  std::size_t const cols = matrix ? std::size_t(std::ranges::count_if(group, [](ElementIndex const& e) { return e.index[0] == 0; })) : 1;
  std::size_t const rows = group.size() / cols;
  if (rows * cols != group.size() || rows > 0xFFFFFFFFu || cols > 0xFFFFFFFFu) return std::nullopt;
  if (group[0].widths[0] != digits(std::uint32_t(rows - 1))) return std::nullopt;
  if (matrix && group[0].widths[1] != digits(std::uint32_t(cols - 1))) return std::nullopt;
  ArrayLayout layout{std::uint32_t(rows), matrix ? std::uint32_t(cols) : 0, {}};
  for (std::size_t k = 0; k < group.size(); ++k) {
    if (group[k].index[0] != k / cols || (matrix && group[k].index[1] != k % cols)) return std::nullopt;
    layout.positions.push_back(group[k].position);
  }
  return layout;
}

}  // namespace

std::optional<ArrayLayout> array_layout(std::span<std::string const> names, std::string_view name) {
  std::string const prefix = std::string(name) + "_";
  std::vector<std::vector<ElementIndex>> groups;  // by digit counts
  for (auto at = std::lower_bound(names.begin(), names.end(), prefix); at != names.end() && at->starts_with(prefix); ++at) {
    std::optional<ElementIndex> e = parse_indices(std::string_view(*at).substr(prefix.size()));
    if (!e) continue;
    e->position = std::size_t(at - names.begin());
    auto group = std::ranges::find_if(groups, [&](std::vector<ElementIndex> const& g) {
      return g[0].widths[0] == e->widths[0] && g[0].widths[1] == e->widths[1];
    });
    if (group == groups.end()) groups.emplace_back(1, *e);
    else group->push_back(*e);
  }
  std::optional<ArrayLayout> found;
  for (std::vector<ElementIndex> const& group : groups) {
    std::optional<ArrayLayout> layout = complete(group);
    if (!layout) continue;
    if (found) return std::nullopt;
    found = std::move(layout);
  }
  return found;
}

std::vector<std::string> element_names(std::string_view name, std::uint32_t rows, std::uint32_t cols) {
  std::size_t const row_width = digits(rows == 0 ? 0 : rows - 1);
  std::size_t const col_width = digits(cols == 0 ? 0 : cols - 1);
  std::vector<std::string> names;
  names.reserve(std::size_t{rows} * std::max<std::uint32_t>(cols, 1));
  std::string text(name);
  for (std::uint32_t r = 0; r < rows; ++r) {
    text.resize(name.size());
    append_index(text, r, row_width);
    if (cols == 0) {
      names.push_back(text);
      continue;
    }
    std::size_t const row_end = text.size();
    for (std::uint32_t c = 0; c < cols; ++c) {
      text.resize(row_end);
      append_index(text, c, col_width);
      names.push_back(text);
    }
  }
  return names;
}

bool is_array_name(Builder<double> const& arena, std::string_view name) {
  auto const at = find_array(arena, name);
  return at != arena.arrays.end() && at->name == name;
}

SymbolArray symbol_array(Builder<double>& arena, std::string_view name, std::uint32_t rows, std::uint32_t cols) {
  SymbolArray result;
  std::vector<std::string> names = element_names(name, rows, cols);
  auto const known = find_array(arena, name);
  if (known != arena.arrays.end() && known->name == name) {
    if (known->rows != rows || known->cols != cols) {
      result.clash = ArrayClash::other_shape;
      result.culprit = name;
      return result;
    }
    result.nodes.reserve(names.size());
    for (std::string const& element : names) result.nodes.push_back(arena.intern_symbol(element));
    return result;
  }
  if (std::binary_search(arena.names.begin(), arena.names.end(), name)) {
    result.clash = ArrayClash::scalar_name;
    result.culprit = name;
    return result;
  }
  std::string const* taken = first_common(names, arena.names);
  for (ArraySymbols const& other : arena.arrays) {
    if (taken == nullptr && std::binary_search(names.begin(), names.end(), other.name)) taken = &other.name;
  }
  if (taken != nullptr) {
    result.clash = ArrayClash::element_name;
    result.culprit = *taken;
    return result;
  }
  if (arena.sealed) {
    result.clash = ArrayClash::sealed;
    return result;
  }
  result.nodes = insert_symbols(arena, std::move(names));
  arena.arrays.insert(known, ArraySymbols{std::string(name), rows, cols});
  return result;
}

std::optional<Extents> broadcast_shape(std::span<Extents const> shapes) {
  std::size_t d = 0;
  for (Extents const& s : shapes) d = std::max(d, s.size());
  Extents out(d, 1);
  for (Extents const& s : shapes) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::ptrdiff_t& o = out[d - s.size() + i];
      if (s[i] == o || s[i] == 1) continue;
      if (o != 1) return std::nullopt;
      o = s[i];
    }
  }
  return out;
}

Extents broadcast_strides(Extents const& shape, Extents const& strides, Extents const& to) {
  Extents out(to.size(), 0);
  std::size_t const lead = to.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) out[lead + i] = shape[i] == 1 ? 0 : strides[i];
  return out;
}

Extents c_strides(Extents const& shape) {
  Extents out(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) out[i - 1] = out[i] * shape[i];
  return out;
}

std::ptrdiff_t element_count(Extents const& shape) {
  std::ptrdiff_t n = 1;
  for (std::ptrdiff_t e : shape) n *= e;
  return n;
}

Extents without_axis(Extents const& e, std::size_t axis) {
  Extents out;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (i != axis) out.push_back(e[i]);
  }
  return out;
}

Extents with_axis(Extents const& e, std::size_t axis, std::ptrdiff_t value) {
  Extents out;
  for (std::size_t i = 0; i <= e.size(); ++i) {
    if (i == axis) out.push_back(value);
    if (i < e.size()) out.push_back(e[i]);
  }
  return out;
}

void Lookahead::operator()(Expr const* args) {
  if (lead_.op == Op::constant) return;
  std::array<std::uint32_t, 3> nodes{none, none, none};
  for (std::size_t k = 0; k < 3; ++k) {
    if (lead_.operands[k] < 0) continue;
    Expr const& e = args[lead_.operands[k]];
    if (e.failed) return;
    if (e.arena) {
      nodes[k] = e.node;
      continue;
    }
    if (constants_[k] == none || std::bit_cast<std::uint64_t>(numbers_[k]) != std::bit_cast<std::uint64_t>(e.value)) {
      numbers_[k] = e.value;
      constants_[k] = arena_.find(Node{.op = Op::constant, .value = e.value});
    }
    // A number not yet in the arena: its constant is the first node to come.
    if (constants_[k] == none) return arena_.prefetch(Node{.op = Op::constant, .value = e.value});
    nodes[k] = constants_[k];
  }
  Plan const p = plan(arena_, lead_.op, nodes[0], nodes[1], nodes[2]);
  if (p.found == none) arena_.prefetch(p.node);
}

namespace {

// Where the pairs of single terms start, in the order the tree builds them.
void pair_starts(std::size_t begin, std::size_t end, std::vector<std::size_t>& out) {
  std::size_t const n = end - begin;
  if (n == 2) out.push_back(begin);
  if (n <= 2) return;
  std::size_t const half = (n + 1) / 2;
  pair_starts(begin, begin + half, out);
  pair_starts(begin + half, end, out);
}

// The tree, each pair of single terms planned `lookahead_distance` pairs
// before it is built; the nodes joining pairs follow too closely to plan.
class Tree {
 public:
  Tree(Builder<double>* arena, Op op, std::span<Expr const> terms) : op_(op), terms_(terms) {
    if (arena == nullptr) return;
    look_.emplace(*arena, Lead{op, {0, 1, -1}});
    pair_starts(0, terms.size(), pairs_);
    for (std::size_t k = 0; k < std::min(lookahead_distance, pairs_.size()); ++k) (*look_)(&terms_[pairs_[k]]);
  }

  Expr build(std::size_t begin, std::size_t end) {
    std::size_t const n = end - begin;
    if (n == 1) return terms_[begin];
    if (n == 2 && look_ && ++built_ + lookahead_distance <= pairs_.size()) {
      (*look_)(&terms_[pairs_[built_ + lookahead_distance - 1]]);
    }
    std::size_t const half = (n + 1) / 2;
    Expr const left = build(begin, begin + half);
    Expr const right = build(begin + half, end);
    return binary_expr(op_, left, right);
  }

 private:
  Op op_;
  std::span<Expr const> terms_;
  std::optional<Lookahead> look_;
  std::vector<std::size_t> pairs_;
  std::size_t built_ = 0;
};

}  // namespace

Expr tree(Op op, std::span<Expr const> terms) {
  auto const node = std::ranges::find_if(terms, [](Expr const& e) { return e.arena != nullptr; });
  return Tree(node == terms.end() ? nullptr : node->arena, op, terms).build(0, terms.size());
}

std::expected<std::vector<std::uint32_t>, errc> reduce(Builder<double>& arena, Op op, Extents const& shape,
                                                       Operand const& operand, std::size_t axis, Expr empty) {
  Extents const rest = without_axis(shape, axis);
  Operand const outer{operand.nodes, operand.numbers, without_axis(operand.strides, axis)};
  std::ptrdiff_t const length = shape[axis];
  std::ptrdiff_t const step = operand.strides[axis];
  std::vector<Expr> terms(static_cast<std::size_t>(length));
  std::vector<std::uint32_t> out;
  std::optional<errc> refused;
  for_each_element(rest, std::span(&outer, 1), [&](std::ptrdiff_t const* position) {
    for (std::ptrdiff_t t = 0; t < length; ++t) terms[std::size_t(t)] = operand.at(&arena, position[0] + t * step);
    Expr const e = length == 0 ? empty : tree(op, terms);
    if (e.failed) refused = e.error;
    else out.push_back(node_of(arena, e));
  });
  if (refused) return std::unexpected(*refused);
  return out;
}

std::expected<std::vector<std::uint32_t>, errc> matmul(Builder<double>& arena, Matrix const& a, Matrix const& b) {
  std::ptrdiff_t const k = a.cols;
  std::vector<Expr> terms(static_cast<std::size_t>(k));
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(a.rows * b.cols));
  Lookahead look(arena, Lead{Op::mul, {0, 1, -1}});
  auto factors = [&](std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t t) {
    return std::array<Expr, 2>{a.operand.at(&arena, i * a.operand.strides[0] + t * a.operand.strides[1]),
                               b.operand.at(&arena, t * b.operand.strides[0] + j * b.operand.strides[1])};
  };
  auto constexpr ahead = static_cast<std::ptrdiff_t>(lookahead_distance);
  for (std::ptrdiff_t i = 0; i < a.rows; ++i) {
    for (std::ptrdiff_t j = 0; j < b.cols; ++j) {
      for (std::ptrdiff_t t = 0; t < std::min(ahead, k); ++t) look(factors(i, j, t).data());
      for (std::ptrdiff_t t = 0; t < k; ++t) {
        if (t + ahead < k) look(factors(i, j, t + ahead).data());
        auto const [x, y] = factors(i, j, t);
        terms[std::size_t(t)] = binary_expr(Op::mul, x, y);
      }
      Expr const e = k == 0 ? Expr::number(0.0) : tree(Op::add, terms);
      if (e.failed) return std::unexpected(e.error);
      out.push_back(node_of(arena, e));
    }
  }
  return out;
}

}  // namespace zuv::rt
