// Equations from source text: every text is parsed by the runtime library and
// its records are rebuilt with the expression operations, all texts in one
// arena, so a name used in several texts is one symbol.
#include "zuv/py/equation_text.h"

#include <charconv>
#include <span>
#include <string>
#include <vector>

#include "zuv/lib/runtime.h"
#include "zuv/py/equation_factory.h"
#include "zuv/py/error.h"
#include "zuv/py/expression.h"
#include "zuv/rt/expr.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

// The whole literal must read back as a double; anything else is a bad record.
std::expected<double, errc> read_number(std::string_view text) {
  double value = 0.0;
  auto const [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "1.5x" yields 1.5 with end at the x
  // and is refused by the second test. An empty text or one out of a double's range, such as
  // "1e999", is refused by the status.
  if (status != std::errc{} || end != text.data() + text.size()) return std::unexpected(errc::bad_syntax);
  return value;
}

// The expression of every record, built in order; records may only refer back.
std::expected<rt::Expr, errc> rebuild(rt::text::ParsedSource const& parsed, rt::Builder<double>& arena) {
  // Holds one entry per name at the name's own index, so a record's leaf can index it directly. A
  // name the arena won't intern still takes its place, as a refusal value, or the later indices
  // would shift.
  std::vector<rt::Expr> symbols;
  symbols.reserve(parsed.names.size());
  for (std::string const& name : parsed.names) {
    std::uint32_t const node = arena.intern_symbol(name);
    symbols.push_back(node == rt::none ? rt::Expr::refusal(errc::sealed_arena) : rt::Expr::at(&arena, node));
  }
  std::vector<rt::Expr> built;
  built.reserve(parsed.records.size());
  for (rt::text::ParseRecord const& record : parsed.records) {
    std::size_t const k = built.size();
    // Every pass appends exactly one expression or returns, so k is this record's own index and
    // built[i] belongs to record i. Record 2 may use 0 and 1 but not itself, which rules out
    // cycles and makes one pass enough.
    auto const earlier = [k](std::uint32_t index) { return index < k; };
    switch (rt::arity(record.op)) {
      case 1:
        if (!earlier(record.a)) return std::unexpected(errc::bad_syntax);
        built.push_back(rt::unary_expr(record.op, built[record.a]));
        break;
      case 2:
        if (!earlier(record.a) || !earlier(record.b)) return std::unexpected(errc::bad_syntax);
        built.push_back(rt::binary_expr(record.op, built[record.a], built[record.b]));
        break;
      case 3:
        if (!earlier(record.a) || !earlier(record.b) || !earlier(record.c)) return std::unexpected(errc::bad_syntax);
        built.push_back(rt::select_expr(built[record.a], built[record.b], built[record.c]));
        break;
      default:
        // A leaf indexes names or numbers depending on its kind. An index past the end of its
        // table falls through to bad_syntax, as does an unexpected kind.
        if (record.leaf_kind == rt::text::LeafKind::name && record.leaf < symbols.size()) {
          built.push_back(symbols[record.leaf]);
        } else if (record.leaf_kind == rt::text::LeafKind::number && record.leaf < parsed.numbers.size()) {
          auto const value = read_number(parsed.numbers[record.leaf]);
          if (!value) return std::unexpected(value.error());
          built.push_back(rt::Expr::number(*value));
        } else {
          return std::unexpected(errc::bad_syntax);
        }
    }
  }
  // With no records, built is empty and even root 0 is refused.
  if (parsed.root >= built.size()) return std::unexpected(errc::bad_syntax);
  return built[parsed.root];
}

}  // namespace

pybind::object equation_from_sources(std::span<std::string const> texts, CachePath const& cache, bool remember) {
  auto arena = std::make_shared<rt::Builder<double>>();
  pybind::list roots;
  for (std::string const& text : texts) {
    // value_or_throw can hand back a reference into its argument, so parsing, rebuilding and the
    // copy into root share one statement, which keeps the temporaries alive.
    rt::Expr const root = value_or_throw(rebuild(value_or_throw(rt::text::parse(text)), *arena));
    roots.append(pybind::cast(PyExpression{root, arena}));
  }
  // Needs the arena, so it must run before the next statement moves the pointer away.
  std::vector<std::uint32_t> outputs = collect_outputs(roots, *arena);
  return finish_equation(std::move(arena), std::move(outputs), cache, remember);
}

std::vector<std::string> source_texts(pybind::handle sources) {
  std::vector<std::string> texts;
  for (pybind::handle item : pybind::iter(sources)) {
    // Checked before the cast, whose own failure would not be a TypeError.
    if (!PyUnicode_Check(item.ptr()) && !PyBytes_Check(item.ptr()) && !PyByteArray_Check(item.ptr()))
      throw pybind::type_error("equation(): every source text must be a str, bytes or bytearray");
    texts.push_back(pybind::cast<std::string>(item));
  }
  return texts;
}

}  // namespace zuv::py
