/*
 * Refuses a decoded image at the first rule it breaks and wraps one that breaks none in a
 * ValidatedImage. validate_image calls find_fault, which runs the table of checks in order; a
 * check only reads the image and returns an empty Fault or the rule broken. The order carries
 * meaning: later checks use symbol slots, roots and node indices as subscripts without testing
 * them again, so a check moved ahead of the one it leans on could read out of bounds.
 */
#include "zuv/io/validate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/mark_needed.h"
#include "zuv/rt/want.h"

namespace zuv::io {
namespace {

using Fault = std::optional<ImageFault>;

// An empty list passes, so a caller that needs a certain number of entries compares the size as
// well.
bool all_below(std::span<std::uint32_t const> indices, std::size_t bound) {
  return std::ranges::all_of(indices, [bound](std::uint32_t i) { return i < bound; });
}

std::array<std::uint32_t, 3> operands(rt::Node const& node) { return {node.a, node.b, node.c}; }

// The search stops at the first neighbour that is greater or equal, so a repeated name fails as a
// misplaced one does: a, b, b is refused at its second pair. No symbols, or one, pass.
Fault symbols_fault(GraphImage const& image) {
  auto const& symbols = image.symbols;
  bool const ascending = std::ranges::adjacent_find(symbols, std::ranges::greater_equal{}) == symbols.end();
  return ascending ? Fault{} : ImageFault::symbols_unsorted;
}

// One node alone: its operation, operands, unused fields, slot and, for a model
// node, operand order. Derivative nodes keep the operand order of the scratch
// arena they were built in, which the equation's numbering may reverse.
Fault node_fault(rt::Node const& node, std::size_t index, GraphImage const& image) {
  std::size_t const symbols = image.symbols.size();
  // Comes first because the arity and commutative lookups below take the operation as given.
  if (static_cast<std::size_t>(node.op) >= rt::op_count) return ImageFault::node_operation;
  std::size_t const arity = rt::arity(node.op);
  auto const operand = operands(node);
  for (std::size_t j = 0; j < operand.size(); ++j) {
    // For a node of arity 2 at index 5, a and b must be at most 4 and c must be none. Node 0 has
    // nothing before it, so it passes only with arity 0. This rule makes the graph acyclic and
    // lets it be evaluated in index order.
    if (j < arity ? operand[j] >= index : operand[j] != rt::none) return ImageFault::node_operand;
  }
  bool const uses_value = node.op == rt::Op::constant;
  bool const uses_slot = node.op == rt::Op::var || node.op == rt::Op::seed;
  // The value is compared by its bits, so a negative zero is refused too, although it equals 0.0
  // as a double.
  if ((!uses_value && std::bit_cast<std::uint64_t>(node.value) != 0) || (!uses_slot && node.slot != 0)) {
    return ImageFault::node_unused_field;
  }
  // nodes_fault later uses this slot as a subscript into its table of named symbols.
  if (node.op == rt::Op::var && node.slot >= symbols) return ImageFault::var_slot;
  // Products are seeded per symbol or per root, so the larger count is the bound: with 3 symbols
  // and 5 roots, slot 4 passes and slot 5 fails.
  if (node.op == rt::Op::seed && node.slot >= std::max(symbols, image.roots.size())) return ImageFault::seed_slot;
  // Equal operands pass, as in x * x.
  if (index < image.model_nodes && rt::commutative(node.op) && node.a > node.b) return ImageFault::operand_order;
  return {};
}

// Whether two nodes are equal as the arena's index compares them: such a pair
// would make restoration by interning merge them and shift every later index.
bool has_duplicate(std::span<rt::Node const> nodes) {
  // The size is a power of two, so the mask can stand in for a modulo, and over twice the node
  // count, so an empty slot always remains to end a probe. 100 nodes ask for 202 and get 256
  // slots; 10 nodes get the minimum of 64.
  std::vector<std::uint32_t> table(std::bit_ceil(std::max<std::size_t>(64, 2 * nodes.size() + 2)), rt::none);
  std::size_t const mask = table.size() - 1;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::size_t p = rt::node_hash(nodes[i]) & mask;
    // Linear probing from the hash's slot, wrapping at the end. Nothing is ever removed, so a
    // later equal node starts at the same slot and meets the earlier one before it reaches an
    // empty slot.
    for (; table[p] != rt::none; p = (p + 1) & mask) {
      if (rt::same_node(nodes[table[p]], nodes[i])) return true;
    }
    table[p] = static_cast<std::uint32_t>(i);
  }
  return false;
}

Fault nodes_fault(GraphImage const& image) {
  auto const& nodes = image.nodes;
  std::size_t const symbols = image.symbols.size();
  // Comes before the loops because has_duplicate stores node indices as 32-bit values.
  if (nodes.size() > rt::max_arena_nodes) return ImageFault::node_count;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (Fault const fault = node_fault(nodes[i], i, image)) return fault;
  }
  std::vector<bool> named(symbols, false);
  std::size_t vars = 0;
  for (rt::Node const& node : nodes) {
    if (node.op != rt::Op::var) continue;
    if (named[node.slot]) return ImageFault::symbol_var;
    named[node.slot] = true;
    ++vars;
  }
  // Repeats were refused above, so the vars name distinct symbols and equal counts mean that none
  // is left out. With 3 symbols and vars for slots 0 and 2 only, the count is 2 and the image
  // fails.
  if (vars != symbols) return ImageFault::symbol_var;
  if (has_duplicate(nodes)) return ImageFault::node_duplicate;
  return {};
}

// Two outputs may share a node, so repeated roots are accepted.
Fault roots_fault(GraphImage const& image) {
  if (image.roots.empty()) return ImageFault::no_roots;
  return all_below(image.roots, image.nodes.size()) ? Fault{} : ImageFault::root_range;
}

Fault jacobian_fault(GraphImage const& image) {
  std::size_t const z = image.nodes.size();
  std::size_t const s = image.symbols.size();
  rt::JacobianPattern const& jacobian = image.jacobian;
  if (jacobian_unset(jacobian)) return {};
  // Comparing value with the roots also fixes its length and order, so row r of the pattern
  // belongs to root r.
  if (!all_below(jacobian.value, z) || !all_below(jacobian.partial, z) || jacobian.zero >= z ||
      jacobian.value != image.roots) {
    return ImageFault::jacobian_nodes;
  }
  auto const& [rowptr, col, columns] = jacobian.pattern;
  // The size is tested first, so front and back have an element to read. Starts that begin at 0,
  // never fall and end at the entry count all lie within col, which keeps the subscripts in the
  // loop below in range. Equal neighbouring starts are an empty row.
  if (rowptr.size() != image.roots.size() + 1 || rowptr.front() != 0 || rowptr.back() != col.size() ||
      col.size() != jacobian.partial.size() || columns != s || !std::ranges::is_sorted(rowptr)) {
    return ImageFault::jacobian_pattern;
  }
  for (std::size_t r = 0; r + 1 < rowptr.size(); ++r) {
    for (std::uint64_t e = rowptr[r]; e < rowptr[r + 1]; ++e) {
      // As an unsigned value a negative column becomes huge and fails the bound. Row starts 0, 2,
      // 3 with columns 0, 2, 1 give row 0 the columns 0 and 2, and row 1 the column 1; a column
      // repeated within a row is refused.
      auto const k = static_cast<std::uint32_t>(col[e]);
      if (k >= s || (e > rowptr[r] && k <= static_cast<std::uint32_t>(col[e - 1]))) {
        return ImageFault::jacobian_pattern;
      }
    }
  }
  return {};
}

// The number of compressed entries the colouring addresses, if it holds together.
std::optional<std::size_t> coloring_entries(rt::ColumnColoring const& coloring, std::size_t s) {
  auto const& [color, scatter, cell] = coloring;
  if (color.size() != s || scatter.size() != cell.size()) return {};
  // Handled apart because the steps below divide by s.
  if (s == 0) return scatter.empty() ? std::optional<std::size_t>(0) : std::nullopt;
  if (scatter.size() % s != 0) return {};
  // The tables hold one run of s cells per colour, so p / s is the colour of cell p: with s = 3
  // and 6 cells there are 2 colours, and cell 4 belongs to colour 1.
  std::size_t const colors = scatter.size() / s;
  if (!std::ranges::all_of(color, [colors](std::uint64_t c) { return c < colors; })) return {};
  auto const entries = static_cast<std::size_t>(std::ranges::count_if(cell, [](std::int64_t e) { return e != -1; }));
  std::vector<bool> used(entries, false);
  for (std::size_t p = 0; p < scatter.size(); ++p) {
    if ((scatter[p] == -1) != (cell[p] == -1)) return {};
    if (scatter[p] == -1) continue;
    auto const column = static_cast<std::uint64_t>(scatter[p]);
    auto const entry = static_cast<std::uint64_t>(cell[p]);
    // The bounds stand before the subscripts they protect. Negative values other than -1 have
    // become huge and fail here. As many cells are filled as there are entries, and no entry is
    // used twice, so together they cover 0 to entries - 1 exactly.
    if (column >= s || color[column] != p / s || entry >= entries || used[entry]) return {};
    used[entry] = true;
  }
  return entries;
}

// A star-coloured record's compressed rows: S + 1 non-decreasing row starts
// from 0 to the entry count, columns S, ascending and below S within a row,
// and symmetric, as a Hessian's pattern is.
bool star_rows_hold(rt::SparsePattern const& rows, std::size_t s) {
  auto const& [rowptr, col, columns] = rows;
  if (columns != s || rowptr.size() != s + 1 || rowptr.front() != 0 || rowptr.back() != col.size() ||
      !std::ranges::is_sorted(rowptr)) {
    return false;
  }
  // May be called only after the row starts have passed the test above, since it slices col by
  // them unchecked.
  auto const row = [&](std::size_t k) {
    return std::span(col).subspan(static_cast<std::size_t>(rowptr[k]), static_cast<std::size_t>(rowptr[k + 1] - rowptr[k]));
  };
  for (std::size_t k = 0; k < s; ++k) {
    auto const entries = row(k);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      auto const j = static_cast<std::uint32_t>(entries[e]);
      if (j >= s || (e > 0 && j <= static_cast<std::uint32_t>(entries[e - 1]))) return false;
    }
  }
  // A second pass, because it looks up row j and searches it by bisection, which needs the first
  // pass to have shown that columns are in range and ascending in all rows. An entry at row 0,
  // column 2 requires column 0 in row 2.
  for (std::size_t k = 0; k < s; ++k) {
    for (std::int32_t const j : row(k)) {
      if (!std::ranges::binary_search(row(static_cast<std::size_t>(j)), static_cast<std::int32_t>(k))) return false;
    }
  }
  return true;
}

// A star colouring: S colours below C, 1 <= C <= S, one 0/1 flag per entry,
// and no distance-2 tables beside it.
bool star_holds(rt::HessianColoring const& hessian, std::size_t s) {
  rt::StarColoring const& star = hessian.star;
  auto const& coloring = hessian.coloring;
  if (!coloring.color.empty() || !coloring.scatter.empty() || !coloring.cell.empty()) return false;
  // With no symbols, no colour count meets both bounds, so a starred record is then refused.
  if (star.color.size() != s || star.colors == 0 || star.colors > s ||
      star.transposed.size() != hessian.rows.col.size()) {
    return false;
  }
  return std::ranges::all_of(star.color, [&star](std::uint32_t c) { return c < star.colors; }) &&
         std::ranges::all_of(star.transposed, [](std::uint8_t t) { return t <= 1; });
}

// A distance-2 record carries nothing of the star form.
bool star_unset(rt::HessianColoring const& hessian) {
  return hessian.rows.rowptr.empty() && hessian.rows.col.empty() && hessian.rows.columns == 0 &&
         hessian.star == rt::StarColoring{};
}

Fault hessians_fault(GraphImage const& image) {
  std::size_t const z = image.nodes.size();
  std::size_t const s = image.symbols.size();
  auto const& hessians = image.hessians;
  // An empty list passes with or without a Jacobian.
  if (!hessians.empty() && (hessians.size() != image.roots.size() || jacobian_unset(image.jacobian)))
    return ImageFault::hessian_count;
  for (std::size_t i = 0; i < hessians.size(); ++i) {
    rt::HessianColoring const& hessian = hessians[i];
    // Record i must belong to root i, and the roots are known to be in range, so value needs no
    // bound of its own.
    if (hessian.value != image.roots[i] || hessian.zero >= z || hessian.partial.size() != s ||
        !all_below(hessian.partial, z)) {
      return ImageFault::hessian_nodes;
    }
    std::optional<std::size_t> entries;
    if (hessian.starred()) {
      // The rows go first because star_holds measures its flags against their entry count.
      if (!star_rows_hold(hessian.rows, s)) return ImageFault::hessian_rows;
      if (!star_holds(hessian, s)) return ImageFault::hessian_star;
      entries = hessian.rows.col.size();
    } else {
      if (!star_unset(hessian)) return ImageFault::hessian_star;
      entries = coloring_entries(hessian.coloring, s);
      if (!entries) return ImageFault::hessian_coloring;
    }
    // The expected length is known only now: the pattern's entry count for a starred record, the
    // number of filled cells for the other form.
    if (hessian.compressed.size() != *entries || !all_below(hessian.compressed, z)) return ImageFault::hessian_nodes;
  }
  return {};
}

Fault products_fault(GraphImage const& image) {
  std::size_t const z = image.nodes.size();
  std::size_t const s = image.symbols.size();
  std::size_t const r = image.roots.size();
  auto const sized = [z](std::vector<std::uint32_t> const& nodes, std::size_t count) {
    return nodes.size() == count && all_below(nodes, z);
  };
  rt::HvpRecord const& hvp = image.hvp;
  // Unset means that every field is empty. A record with only some of them filled counts as
  // present and then fails on its sizes.
  bool const hvp_unset = hvp.value == rt::none && hvp.partial.empty() && hvp.product.empty();
  if (!hvp_unset && (hvp.value >= z || !sized(hvp.partial, s) || !sized(hvp.product, s))) return ImageFault::hvp_record;
  rt::ProductRecord const& vjp = image.vjp;
  bool const vjp_unset = vjp.value.empty() && vjp.product.empty();
  if (!vjp_unset && (!sized(vjp.value, r) || !sized(vjp.product, s))) return ImageFault::vjp_record;
  rt::ProductRecord const& jvp = image.jvp;
  bool const jvp_unset = jvp.value.empty() && jvp.product.empty();
  if (!jvp_unset && (!sized(jvp.value, r) || !sized(jvp.product, r))) return ImageFault::jvp_record;
  return {};
}

Fault objects_fault(GraphImage const& image) {
  bool const named = std::ranges::all_of(image.objects, [](jit::RetainedObject const& object) {
    return object.want < rt::want_count;
  });
  return named ? Fault{} : ImageFault::object_want;
}

// The records a restored equation keeps are computed from the symbols alone:
// a seed among them would ask evaluations for inputs they do not supply.
Fault seeds_fault(GraphImage const& image) {
  auto const& nodes = image.nodes;
  std::vector<bool> needed(nodes.size(), false);
  auto const need = [&needed](std::span<std::uint32_t const> indices) {
    for (std::uint32_t const i : indices) needed[i] = true;
  };
  // The value lists of the Jacobian and Hessians equal the roots and need no marking. The hvp, vjp
  // and jvp records are left out because restore_parts does not carry them over, so their nodes
  // may read seeds.
  need(image.roots);
  need(image.jacobian.partial);
  // An unset Jacobian has none as its zero, which would be a subscript far past the end.
  if (!jacobian_unset(image.jacobian)) needed[image.jacobian.zero] = true;
  for (rt::HessianColoring const& hessian : image.hessians) {
    need(hessian.partial);
    need(hessian.compressed);
    needed[hessian.zero] = true;
  }
  bool reads_seed = false;
  rt::mark_needed(needed, [&](std::uint32_t i, auto mark) {
    reads_seed |= nodes[i].op == rt::Op::seed;
    auto const operand = operands(nodes[i]);
    // Stops at the arity, as the operands beyond it are none and must not be marked.
    for (std::size_t j = 0; j < rt::arity(nodes[i].op); ++j) mark(operand[j]);
  });
  return reads_seed ? ImageFault::records_read_seeds : Fault{};
}

// In this order: each check may index with what the earlier ones passed.
constexpr std::array checks{&symbols_fault,  &roots_fault,    &nodes_fault,   &jacobian_fault,
                            &hessians_fault, &products_fault, &objects_fault, &seeds_fault};

}  // namespace

std::string_view name(ImageFault fault) {
  // Built from the same list as the enumerators, so a fault's numeric value is the position of its
  // name.
  static constexpr std::array names{
#define ZUV_IMAGE_FAULT_NAME(name) std::string_view(#name),
      ZUV_IMAGE_FAULTS(ZUV_IMAGE_FAULT_NAME)
#undef ZUV_IMAGE_FAULT_NAME
  };
  return names[static_cast<std::size_t>(fault)];
}

std::optional<ImageFault> find_fault(GraphImage const& image) {
  for (auto const check : checks) {
    // The condition asks whether a fault is present, not what its value is, so symbols_unsorted,
    // the enumerator with value 0, still stops the loop.
    if (Fault const fault = check(image)) return fault;
  }
  return {};
}

// Takes the image by value and moves that same object into the result, so what was checked is what
// is kept. The particular fault is dropped here; find_fault tells it. The authentic flag is
// recorded and has no part in the checks.
std::expected<ValidatedImage, errc> validate_image(GraphImage image, bool authentic) {
  if (find_fault(image)) return std::unexpected(errc::archive_corrupt);
  return ValidatedImage(std::move(image), authentic);
}

}  // namespace zuv::io
