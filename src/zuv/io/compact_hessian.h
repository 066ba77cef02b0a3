// Hessian records as graph format 5 stores them: they grow with the symbols
// an output touches and with its entries, not with all the symbols or with
// colours x symbols, as records in memory do.
//
// A record lists only the symbols that differ from its defaults, those whose
// partial is not the record's zero node, whose colour is not 0 or whose row
// holds entries; every other symbol has the partial `zero`, colour 0 and an
// empty row. Entries follow in compressed-row order (rows ascending, columns
// ascending within a row). Colours count from 0 without a gap, so C, their
// number, is the largest colour plus one (0 without symbols) and is not
// stored.
//
// Expanded, a record is the very one it was made from: a distance-2 record
// with its tables at colour * n + row, cells numbered in table order and its
// entries stored in that order, or a star-coloured one in compressed rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zuv/rt/hessian.h"

namespace zuv::io {

struct CompactHessian {
  std::uint32_t value = rt::none;          // the output
  std::uint32_t zero = rt::none;           // the constant 0.0
  bool starred = false;
  std::vector<std::uint32_t> symbols;      // the listed symbols, ascending
  std::vector<std::uint32_t> partial;      // per listed symbol: its gradient node
  std::vector<std::uint32_t> color;        // per listed symbol: its colour
  std::vector<std::uint32_t> row_entries;  // per listed symbol: its row's entry count
  std::vector<std::int32_t> col;           // per entry: its column
  std::vector<std::uint32_t> compressed;   // per entry: its node
  std::vector<std::uint8_t> transposed;    // starred: per entry, read from the other triangle; else empty
};

struct Compacted {
  CompactHessian record;
  // Whether expand gives the record back exactly: colours from 0 without a
  // gap, a distance-2 record's cells numbered in table order, a star-coloured
  // record over symbols. The derivative builders make only such records.
  bool exact = false;
};

// The compact form of a record whose sizes hold together, as built or
// validated records' do (otherwise an empty form, not exact).
Compacted compact_of(rt::HessianColoring const& hessian);

// The record over `symbols` symbols, or none when the form does not hold:
// per-symbol lists of unequal length, listed symbols not ascending or not
// below `symbols`, a symbol listed with nothing to say, colours with a gap,
// row entry counts that do not add up to the entries, columns not ascending
// or not below `symbols` within a row, transposed flags on a distance-2
// record or not one per entry on a star-coloured one, a star-coloured record
// without symbols, or two columns of one colour in a row of a distance-2
// record. The rest (nodes below the node count, a star-coloured pattern's
// symmetry, flags of 0 or 1) is what validation checks of every record.
std::optional<rt::HessianColoring> expand(CompactHessian const& compact, std::size_t symbols);

}  // namespace zuv::io
