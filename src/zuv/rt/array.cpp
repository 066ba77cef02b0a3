#include "zuv/rt/array.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace zuv::rt {

namespace {

std::size_t digits(std::uint32_t largest) {
  std::size_t count = 1;
  while (largest >= 10) largest /= 10, ++count;
  return count;
}

// Counts the decimal digits text[begin, end) up by one.
void count_up(std::string& text, std::size_t begin, std::size_t end) {
  for (std::size_t at = end; at > begin;) {
    char& digit = text[--at];
    if (digit != '9') {
      ++digit;
      return;
    }
    digit = '0';
  }
}

auto find_array(Builder<double> const& arena, std::string_view name) {
  return std::lower_bound(arena.arrays.begin(), arena.arrays.end(), name,
                          [](ArraySymbols const& a, std::string_view n) { return a.name < n; });
}

// Makes the var nodes of the names arena.names[m, end) (sorted, none of them
// present before) in their order, as one intern_symbol after the other would
// leave them. Names that sort after every other one stay where they are; the
// others are merged in one pass from the back, so that each existing name
// moves once and only the names after the first fresh one move: their var
// nodes are renumbered once.
std::vector<std::uint32_t> insert_symbols(Builder<double>& arena, std::size_t m) {
  std::size_t const k = arena.names.size() - m;
  ensure_room_for_node(arena.nodes.size() + k);
  arena.symbol_nodes.resize(m + k, none);
  std::vector<std::uint32_t> slots;  // empty: the names stay at m + j
  if (m != 0 && k != 0 && !(arena.names[m - 1] < arena.names[m])) {
    std::vector<std::string> fresh(std::make_move_iterator(arena.names.begin() + std::ptrdiff_t(m)),
                                   std::make_move_iterator(arena.names.end()));
    slots.resize(k);
    std::size_t i = m;
    std::size_t w = m + k;
    for (std::size_t j = k; j > 0;) {
      --w;
      if (i > 0 && fresh[j - 1] < arena.names[i - 1]) {
        --i;
        arena.names[w] = std::move(arena.names[i]);
        arena.symbol_nodes[w] = arena.symbol_nodes[i];
        arena.nodes[arena.symbol_nodes[w]].slot = static_cast<std::uint32_t>(w);
      } else {
        --j;
        arena.names[w] = std::move(fresh[j]);
        slots[j] = static_cast<std::uint32_t>(w);
      }
    }
  }
  auto const slot = [&](std::size_t j) { return slots.empty() ? static_cast<std::uint32_t>(m + j) : slots[j]; };
  std::vector<std::uint32_t> made(k);
  arena.reserve(k);
  // Each var node's bucket is fetched some nodes before it is probed.
  constexpr std::size_t ahead = 16;
  auto const hash = [&](std::size_t j) { return node_hash(Node{.op = Op::var, .slot = slot(j)}); };
  for (std::size_t j = 0; j < std::min(ahead, k); ++j) arena.prefetch(hash(j));
  for (std::size_t j = 0; j < k; ++j) {
    if (j + ahead < k) arena.prefetch(hash(j + ahead));
    made[j] = arena.intern(Node{.op = Op::var, .slot = slot(j)});
    arena.symbol_nodes[slot(j)] = made[j];
  }
  return made;
}

// The first name of sorted `fresh` that sorted `names` also holds; only
// names between fresh's first and last are walked.
std::string const* first_common(std::span<std::string const> fresh, std::span<std::string const> names) {
  if (fresh.empty()) return nullptr;
  auto j = std::lower_bound(names.begin(), names.end(), fresh.front());
  auto const end = std::upper_bound(j, names.end(), fresh.back());
  for (auto i = fresh.begin(); i != fresh.end() && j != end;) {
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

namespace {

// Appends the names of a vector (`cols` zero) or matrix to `names`, in index
// order: each name is the one before it with its last index counted up in
// place, the column's carrying into the row's.
void append_element_names(std::vector<std::string>& names, std::string_view name, std::uint32_t rows, std::uint32_t cols) {
  std::size_t const row_width = digits(rows == 0 ? 0 : rows - 1);
  std::size_t const col_width = cols == 0 ? 0 : digits(cols - 1);
  std::string text(name);
  text += '_';
  std::size_t const row_begin = text.size();
  text.append(row_width, '0');
  std::size_t const row_end = text.size();
  if (cols != 0) {
    text += '_';
    text.append(col_width, '0');
  }
  std::size_t const count = std::size_t{rows} * std::max<std::uint32_t>(cols, 1);
  names.reserve(names.size() + count);
  // Every name is written there next: its pages are mapped in one call.
  populate(names.data() + names.size(), count * sizeof(std::string));
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < std::max<std::uint32_t>(cols, 1); ++c) {
      names.push_back(text);
      if (c + 1 < cols) count_up(text, row_end + 1, text.size());
    }
    if (cols != 0) std::fill(text.begin() + std::ptrdiff_t(row_end + 1), text.end(), '0');
    count_up(text, row_begin, row_end);
  }
}

}  // namespace

std::vector<std::string> element_names(std::string_view name, std::uint32_t rows, std::uint32_t cols) {
  std::vector<std::string> names;
  append_element_names(names, name, rows, cols);
  return names;
}

bool is_array_name(Builder<double> const& arena, std::string_view name) {
  auto const at = find_array(arena, name);
  return at != arena.arrays.end() && at->name == name;
}

// The fresh names are written where the arena keeps them, behind its names,
// and taken back on a clash: a vector of a million names is made once. A
// sealed arena's names never move (an equation reads them in place), so its
// fresh names are made aside, only to be refused.
SymbolArray symbol_array(Builder<double>& arena, std::string_view name, std::uint32_t rows, std::uint32_t cols) {
  SymbolArray result;
  auto const known = find_array(arena, name);
  if (known != arena.arrays.end() && known->name == name) {
    if (known->rows != rows || known->cols != cols) {
      result.clash = ArrayClash::other_shape;
      result.culprit = name;
      return result;
    }
    std::vector<std::string> const names = element_names(name, rows, cols);
    result.nodes.reserve(names.size());
    for (std::string const& element : names) result.nodes.push_back(arena.intern_symbol(element));
    return result;
  }
  if (std::binary_search(arena.names.begin(), arena.names.end(), name)) {
    result.clash = ArrayClash::scalar_name;
    result.culprit = name;
    return result;
  }
  std::size_t const m = arena.names.size();
  std::vector<std::string> aside;
  std::vector<std::string>& into = arena.sealed ? aside : arena.names;
  append_element_names(into, name, rows, cols);
  std::span<std::string const> const fresh = std::span(into).subspan(arena.sealed ? 0 : m);
  std::string const* taken = first_common(fresh, std::span(arena.names).first(m));
  for (ArraySymbols const& other : arena.arrays) {
    if (taken == nullptr && std::binary_search(fresh.begin(), fresh.end(), other.name)) taken = &other.name;
  }
  if (taken != nullptr || arena.sealed) {
    result.clash = taken != nullptr ? ArrayClash::element_name : ArrayClash::sealed;
    if (taken != nullptr) result.culprit = *taken;
    into.resize(arena.sealed ? 0 : m);
    return result;
  }
  result.nodes = insert_symbols(arena, m);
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

std::vector<std::uint32_t> elementwise(Builder<double>& arena, Extents const& shape, std::span<Operand const> operands,
                                       ElementOp e) {
  Bulk bulk(arena);
  // The operands go by value, never through memory just stored.
  auto const at = [&](std::ptrdiff_t const* position, std::size_t o) {
    return o < operands.size() ? operands[o].at(position[o]) : Term{};
  };
  for_each_element(shape, operands, [&](std::ptrdiff_t const* position) {
    bulk.output(combine(bulk, e, at(position, 0), at(position, 1), at(position, 2)));
  });
  return bulk.run();
}

Term tree(Bulk& bulk, Op op, std::span<Term const> terms) {
  std::size_t const n = terms.size();
  if (n == 1) return terms[0];
  std::size_t const half = (n + 1) / 2;
  Term const left = tree(bulk, op, terms.first(half));
  Term const right = tree(bulk, op, terms.subspan(half));
  return bulk.binary(op, left, right);
}

std::vector<std::uint32_t> reduce(Builder<double>& arena, Op op, Extents const& shape, Operand const& operand,
                                  std::size_t axis, double empty) {
  Extents const rest = without_axis(shape, axis);
  Operand const outer{operand.nodes, operand.numbers, without_axis(operand.strides, axis)};
  std::ptrdiff_t const length = shape[axis];
  std::ptrdiff_t const step = operand.strides[axis];
  Bulk bulk(arena);
  std::vector<Term> terms(static_cast<std::size_t>(length));
  for_each_element(rest, std::span(&outer, 1), [&](std::ptrdiff_t const* position) {
    for (std::ptrdiff_t t = 0; t < length; ++t) terms[std::size_t(t)] = operand.at(position[0] + t * step);
    bulk.output(length == 0 ? Term::of(empty) : tree(bulk, op, terms));
  });
  return bulk.run();
}

std::vector<std::uint32_t> matmul(Builder<double>& arena, Matrix const& a, Matrix const& b) {
  std::ptrdiff_t const k = a.cols;
  Bulk bulk(arena);
  std::vector<Term> terms(static_cast<std::size_t>(k));
  for (std::ptrdiff_t i = 0; i < a.rows; ++i) {
    for (std::ptrdiff_t j = 0; j < b.cols; ++j) {
      for (std::ptrdiff_t t = 0; t < k; ++t) {
        Term const x = a.operand.at(i * a.operand.strides[0] + t * a.operand.strides[1]);
        Term const y = b.operand.at(t * b.operand.strides[0] + j * b.operand.strides[1]);
        terms[std::size_t(t)] = bulk.binary(Op::mul, x, y);
      }
      bulk.output(k == 0 ? Term::of(0.0) : tree(bulk, Op::add, terms));
    }
  }
  return bulk.run();
}

}  // namespace zuv::rt
