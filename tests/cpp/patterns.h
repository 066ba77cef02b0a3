// Symmetric sparsity patterns as column lists (columns[j] = the rows of
// column j), for the colouring tests and benchmark: the shapes Hessians take.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zuv::rt::patterns {

using Columns = std::vector<std::vector<std::uint32_t>>;

inline void add_both(Columns& columns, std::uint32_t j, std::uint32_t k) {
  columns[j].push_back(k);
  if (j != k) columns[k].push_back(j);
}

// Every pair (j, k), j < k, present with the given chance in per mille.
inline Columns random_symmetric(std::size_t n, unsigned per_mille, unsigned seed, bool diagonal) {
  std::mt19937 random(seed);
  Columns columns(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    if (diagonal) columns[j].push_back(j);
    for (std::uint32_t k = j + 1; k < n; ++k) {
      if (random() % 1000 < per_mille) add_both(columns, j, k);
    }
  }
  return columns;
}

// Column j of the band sits at place[j], so that a shuffled band hides its
// shape from the column order.
inline Columns banded(std::vector<std::uint32_t> const& place, std::size_t half_width) {
  auto const n = place.size();
  Columns columns(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::size_t k = j; k < n && k <= j + half_width; ++k) add_both(columns, place[j], place[k]);
  }
  return columns;
}

// The 5-point stencil on a square grid, with the diagonal.
inline Columns grid(std::size_t side) {
  Columns columns(side * side);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      auto const at = static_cast<std::uint32_t>(y * side + x);
      add_both(columns, at, at);
      if (x + 1 < side) add_both(columns, at, at + 1);
      if (y + 1 < side) add_both(columns, at, static_cast<std::uint32_t>(at + side));
    }
  }
  return columns;
}

// Row and column 0 full: a sum or a norm coupling every variable.
inline Columns arrowhead(std::size_t n, bool diagonal) {
  Columns columns(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    if (diagonal) columns[j].push_back(j);
    if (j > 0) add_both(columns, 0, j);
  }
  return columns;
}

}  // namespace zuv::rt::patterns
