#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "libzuv/color/color.h"
#include "tests/cpp/patterns.h"

namespace zuv::rt {
namespace {

using patterns::Columns;

using Pattern = std::vector<boost::dynamic_bitset<>>;

Pattern empty_pattern(std::size_t n) { return Pattern(n, boost::dynamic_bitset<>(n)); }

void set_both(Pattern& pattern, std::size_t j, std::size_t k) {
  pattern[j].set(k);
  pattern[k].set(j);
}

std::size_t colors_of(ColumnColoring const& coloring) {
  return coloring.color.empty() ? 0 : coloring.scatter.size() / coloring.color.size();
}

std::size_t largest_row(Pattern const& pattern) {
  std::size_t largest = 0;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    std::size_t count = 0;
    for (auto const& column : pattern) count += column[k];
    largest = std::max(largest, count);
  }
  return largest;
}

// Everything the consumer relies on, checked from the definition by brute force.
void expect_valid(Pattern const& pattern, ColumnColoring const& coloring) {
  auto const n = pattern.size();
  auto const colors = colors_of(coloring);
  ASSERT_EQ(coloring.color.size(), n);
  ASSERT_EQ(coloring.scatter.size(), colors * n);
  ASSERT_EQ(coloring.cell.size(), colors * n);
  std::vector<bool> used(colors, false);
  for (auto const c : coloring.color) {
    ASSERT_LT(c, colors);
    used[c] = true;
  }
  EXPECT_TRUE(std::ranges::all_of(used, [](bool u) { return u; })) << "colours are numbered without gaps";
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t other = j + 1; other < n; ++other) {
      if (coloring.color[j] != coloring.color[other]) continue;
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_FALSE(pattern[j][k] && pattern[other][k]) << "columns " << j << " and " << other << " share row " << k;
      }
    }
  }
  std::vector<std::int64_t> cells;
  std::size_t nonzeros = 0;
  for (std::size_t c = 0; c < colors; ++c) {
    for (std::size_t k = 0; k < n; ++k) {
      std::int64_t holder = -1;
      for (std::size_t j = 0; j < n; ++j) {
        if (coloring.color[j] == c && pattern[j][k]) holder = static_cast<std::int64_t>(j);
      }
      ASSERT_EQ(coloring.scatter[c * n + k], holder) << "colour " << c << " row " << k;
      ASSERT_EQ(coloring.cell[c * n + k] == -1, holder == -1);
      if (holder != -1) cells.push_back(coloring.cell[c * n + k]);
    }
  }
  for (auto const& column : pattern) nonzeros += column.count();
  ASSERT_EQ(cells.size(), nonzeros);
  std::ranges::sort(cells);
  for (std::size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(cells[i], static_cast<std::int64_t>(i));
  EXPECT_GE(colors, largest_row(pattern));
}

TEST(Color, SmallCases) {
  EXPECT_EQ(color_columns(Pattern{}), ColumnColoring{});
  EXPECT_EQ(color_columns(std::vector<std::vector<std::uint32_t>>{}), ColumnColoring{});

  // x*y: columns x and y hold different rows, so one colour recovers both entries.
  auto product = empty_pattern(2);
  set_both(product, 0, 1);
  auto const coloring = color_columns(product);
  EXPECT_EQ(coloring.color, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(coloring.scatter, (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(coloring.cell, (std::vector<std::int64_t>{0, 1}));

  // Linear in three symbols: no entries, yet every column has a colour.
  auto const linear = color_columns(empty_pattern(3));
  EXPECT_EQ(linear.color, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(linear.scatter, (std::vector<std::int64_t>{-1, -1, -1}));
  EXPECT_EQ(linear.cell, (std::vector<std::int64_t>{-1, -1, -1}));

  auto dense = empty_pattern(4);
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t k = 0; k < 4; ++k) dense[j].set(k);
  }
  EXPECT_EQ(colors_of(color_columns(dense)), 4u);
  expect_valid(dense, color_columns(dense));

  // An empty column among full ones still gets a colour.
  auto sparse = empty_pattern(3);
  set_both(sparse, 0, 0);
  set_both(sparse, 0, 2);
  expect_valid(sparse, color_columns(sparse));
}

TEST(Color, BitsBeyondTheColumnCountAreIgnored) {
  Pattern pattern(2, boost::dynamic_bitset<>(10));
  pattern[0].set(1);
  pattern[1].set(0);
  pattern[0].set(7);
  pattern[1].set(7);
  auto const coloring = color_columns(pattern);
  EXPECT_EQ(colors_of(coloring), 1u);
  EXPECT_EQ(coloring.scatter, (std::vector<std::int64_t>{1, 0}));
}

TEST(Color, RandomPatternsAreValid) {
  std::mt19937 random(5);
  for (int round = 0; round < 400; ++round) {
    std::size_t const n = random() % 40;
    double const density = std::uniform_real_distribution<>(0.0, 0.5)(random);
    bool const symmetric = round % 2 == 0;
    auto pattern = empty_pattern(n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = symmetric ? j : 0; k < n; ++k) {
        if (std::bernoulli_distribution(density)(random)) {
          if (symmetric) set_both(pattern, j, k);
          else pattern[j].set(k);
        }
      }
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", n " << n);
    ColumnColoring const coloring = color_columns(pattern);
    expect_valid(pattern, coloring);
    // The same pattern as row lists (with a row beyond n) gives the very
    // same colouring; listed in another order, another valid one.
    std::vector<std::vector<std::uint32_t>> lists(n);
    for (std::size_t j = 0; j < n; ++j) {
      lists[j].push_back(static_cast<std::uint32_t>(n + j));
      for (std::size_t k = 0; k < n; ++k) {
        if (pattern[j].test(k)) lists[j].push_back(static_cast<std::uint32_t>(k));
      }
    }
    EXPECT_EQ(color_columns(lists).color, coloring.color);
    for (auto& column : lists) std::ranges::reverse(column);
    expect_valid(pattern, color_columns(lists));
  }
}

Pattern banded(std::size_t n, std::size_t half_width, std::vector<std::size_t> const& place) {
  auto pattern = empty_pattern(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = j; k < n && k <= j + half_width; ++k) set_both(pattern, place[j], place[k]);
  }
  return pattern;
}

// The largest row has 2w + 1 entries; smallest-last reaches that, also when
// the symbols are shuffled so that the band is not visible in index order.
TEST(Color, BandedPatternsReachTheLowerBound) {
  std::mt19937 random(9);
  for (std::size_t half_width = 1; half_width <= 4; ++half_width) {
    for (std::size_t n : {2 * half_width + 1, std::size_t{10}, std::size_t{57}, std::size_t{200}}) {
      std::vector<std::size_t> place(n);
      std::iota(place.begin(), place.end(), 0);
      for (bool shuffled : {false, true}) {
        if (shuffled) std::ranges::shuffle(place, random);
        auto const pattern = banded(n, half_width, place);
        auto const coloring = color_columns(pattern);
        SCOPED_TRACE(::testing::Message() << "w " << half_width << ", n " << n << (shuffled ? ", shuffled" : ""));
        EXPECT_EQ(colors_of(coloring), 2 * half_width + 1);
        if (n <= 57) expect_valid(pattern, coloring);
      }
    }
  }
}

// Linear-time check for large patterns: no two columns of a colour claim a row.
void expect_valid_large(Pattern const& pattern, ColumnColoring const& coloring) {
  auto const n = pattern.size();
  auto const colors = colors_of(coloring);
  std::vector<std::int64_t> holder(colors * n, -1);
  std::size_t nonzeros = 0;
  for (std::size_t j = 0; j < n; ++j) {
    ASSERT_LT(coloring.color[j], colors);
    for (auto k = pattern[j].find_first(); k < n; k = pattern[j].find_next(k)) {
      auto& slot = holder[coloring.color[j] * n + k];
      ASSERT_EQ(slot, -1) << "row " << k << " claimed twice";
      slot = static_cast<std::int64_t>(j);
      ++nonzeros;
    }
  }
  EXPECT_EQ(holder, coloring.scatter);
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count_if(coloring.cell, [](auto c) { return c != -1; })), nonzeros);
}

TEST(Color, LargePatterns) {
  constexpr std::size_t n = 20'000;
  std::vector<std::size_t> place(n);
  std::iota(place.begin(), place.end(), 0);
  auto const band = banded(n, 2, place);
  auto const band_coloring = color_columns(band);
  EXPECT_EQ(colors_of(band_coloring), 5u);
  expect_valid_large(band, band_coloring);

  // The 5-point stencil on a square grid: rows of 5, conflicts with 12 others.
  constexpr std::size_t side = 141;
  auto grid = empty_pattern(side * side);
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      auto const at = y * side + x;
      set_both(grid, at, at);
      if (x + 1 < side) set_both(grid, at, at + 1);
      if (y + 1 < side) set_both(grid, at, at + side);
    }
  }
  // Smallest-last needs 7 here; the saturation order reaches the bound.
  auto const grid_coloring = color_columns(grid);
  EXPECT_EQ(colors_of(grid_coloring), 5u);
  expect_valid_large(grid, grid_coloring);
}

Pattern bits_of(Columns const& columns) {
  auto pattern = empty_pattern(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    for (auto const k : columns[j]) pattern[j].set(k);
  }
  return pattern;
}

// Patterns that smallest-last colours at the lower bound, or that the
// saturation order colours no better, keep the colouring they always had, so
// graph files built from them stay byte for byte.
TEST(Color, SmallestLastColouringsAreKeptUnlessBeaten) {
  auto tridiagonal = patterns::banded({0, 1, 2, 3, 4, 5, 6}, 1);
  auto banded = patterns::banded({5, 11, 0, 7, 2, 9, 4, 1, 10, 3, 8, 6}, 2);
  Columns chained(9);
  // Terms x[i] x[i+1] x[i+2].
  for (std::uint32_t i = 0; i + 2 < 9; ++i) {
    for (std::uint32_t a = i; a < i + 3; ++a) {
      for (std::uint32_t b = i; b < i + 3; ++b) {
        if (std::ranges::find(chained[a], b) == chained[a].end()) chained[a].push_back(b);
      }
    }
  }
  for (auto* columns : {&tridiagonal, &banded, &chained}) {
    for (auto& column : *columns) std::ranges::sort(column);
  }
  // Above the bound (6 colours, rows of 5), where the saturation order does no
  // better: smallest-last's colouring stays too.
  Columns const tie{{0},           {1, 6, 8, 11},  {2, 10},          {3, 5, 8, 9},
                    {4, 5, 6},     {3, 4, 5, 7, 8}, {1, 4, 6, 10, 11}, {5, 7, 10},
                    {1, 3, 5, 8, 9}, {3, 8, 9, 10}, {2, 6, 7, 9, 10},  {1, 6, 11}};
  struct Case {
    Columns const& columns;
    std::vector<std::uint64_t> color;
  };
  for (auto const& [columns, color] : {Case{tridiagonal, {0, 1, 2, 0, 1, 2, 0}},
                                       Case{banded, {0, 0, 1, 1, 4, 2, 4, 3, 2, 2, 3, 4}},
                                       Case{chained, {0, 1, 2, 3, 4, 0, 1, 2, 3}},
                                       Case{tie, {0, 3, 0, 2, 4, 1, 2, 3, 0, 4, 5, 1}}}) {
    EXPECT_EQ(color_columns(columns).color, color);
    EXPECT_EQ(color_columns(bits_of(columns)).color, color);
  }
}

// Smallest-last alone needs 30 and 28 colours on these; the bound is 20.
TEST(Color, SaturationOrderNeedsFewerColoursOnRandomPatterns) {
  for (auto const& [seed, smallest_last] : {std::pair{1u, 30u}, std::pair{3u, 28u}}) {
    auto const pattern = bits_of(patterns::random_symmetric(1000, 9, seed, true));
    auto const coloring = color_columns(pattern);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    EXPECT_LT(colors_of(coloring), smallest_last);
    EXPECT_GE(colors_of(coloring), largest_row(pattern));
    expect_valid_large(pattern, coloring);
  }
}

// The star colouring's contract, checked by use: a symmetric matrix with the
// pattern (an entry given in one triangle counts in both) and unique positive
// entries is multiplied by each colour's indicator, and every given entry,
// read where `transposed` says, must be exactly its own value.
void expect_star(Columns const& columns, StarColoring const& star) {
  auto const n = columns.size();
  ASSERT_EQ(star.color.size(), n);
  ASSERT_EQ(star.colors, n == 0 ? 0 : *std::ranges::max_element(star.color) + 1);
  std::vector<bool> used(star.colors, false);
  for (auto const c : star.color) used[c] = true;
  EXPECT_TRUE(std::ranges::all_of(used, [](bool u) { return u; })) << "colours are numbered without gaps";

  std::vector<std::vector<std::uint32_t>> given(n), symmetric(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    for (auto const k : columns[j]) {
      if (k >= n) continue;
      given[k].push_back(j);
      symmetric[k].push_back(j);
      symmetric[j].push_back(k);
    }
  }
  for (auto& row : symmetric) {
    std::ranges::sort(row);
    row.erase(std::ranges::unique(row).begin(), row.end());
  }
  auto const value = [n](std::size_t k, std::size_t j) {
    return 1.0 + static_cast<double>(std::min(k, j) * (n + 1) + std::max(k, j));
  };
  std::vector<double> product(star.colors * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    for (auto const i : symmetric[k]) product[star.color[i] * n + k] += value(k, i);
  }
  std::size_t entry = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    for (auto const j : given[k]) {
      ASSERT_LT(entry, star.transposed.size());
      auto const transposed = star.transposed[entry++];
      ASSERT_LE(transposed, 1);
      EXPECT_TRUE(j != k || transposed == 0) << "diagonal " << k;
      auto const read = transposed ? product[star.color[k] * n + j] : product[star.color[j] * n + k];
      ASSERT_EQ(read, value(k, j)) << "entry (" << k << ", " << j << "), transposed " << int{transposed};
    }
  }
  EXPECT_EQ(entry, star.transposed.size());
}

TEST(Color, StarSmallCases) {
  EXPECT_EQ(star_color(Columns{}), StarColoring{});
  EXPECT_EQ(star_color(Columns{{}}), (StarColoring{{0}, 1, {}}));
  EXPECT_EQ(star_color(Columns{{0}}), (StarColoring{{0}, 1, {0}}));
  // x*y: neighbours never share a colour, where the distance-2 colouring
  // gives both columns one.
  auto const product = star_color(Columns{{1}, {0}});
  EXPECT_EQ(product.colors, 2u);
  expect_star(Columns{{1}, {0}}, product);
  // A row at n or beyond is no entry.
  EXPECT_EQ(star_color(Columns{{0, 1, 5}}), (StarColoring{{0}, 1, {0}}));

  EXPECT_EQ(largest_row_count(Columns{}), 0u);
  EXPECT_EQ(largest_row_count(Columns{{}, {}}), 0u);
  EXPECT_EQ(largest_row_count(Columns{{0, 1, 2}, {1, 7}, {1}}), 3u);
}

TEST(Color, StarColouringRecoversEveryEntryOnRandomPatterns) {
  std::mt19937 random(11);
  for (int round = 0; round < 500; ++round) {
    std::size_t const n = round < 4 ? round / 2 : random() % 40;
    unsigned const per_mille = random() % 500;
    auto columns = patterns::random_symmetric(n, per_mille, static_cast<unsigned>(random()), false);
    // Diagonal everywhere, nowhere, or here and there; sometimes one
    // triangle only; rows beyond n; lists in any order.
    auto const diagonal = round % 3;
    bool const one_triangle = round % 5 == 4;
    for (std::uint32_t j = 0; j < n; ++j) {
      if (one_triangle) std::erase_if(columns[j], [j](std::uint32_t k) { return k < j; });
      if (diagonal == 1 || (diagonal == 2 && random() % 2)) columns[j].push_back(j);
      if (random() % 4 == 0) columns[j].push_back(static_cast<std::uint32_t>(n + random() % 3));
      std::ranges::shuffle(columns[j], random);
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", n " << n);
    expect_star(columns, star_color(columns));
  }
}

// One full row and column: the distance-2 colouring needs n colours and n
// squared work, the star colouring two, at the cost of the entries.
TEST(Color, StarColouringOfArrowheads) {
  for (std::size_t n : {2, 3, 10, 1000, 200'000}) {
    for (bool diagonal : {false, true}) {
      auto const columns = patterns::arrowhead(n, diagonal);
      auto const star = star_color(columns);
      SCOPED_TRACE(::testing::Message() << "n " << n << (diagonal ? ", diagonal" : ""));
      EXPECT_EQ(star.colors, 2u);
      expect_star(columns, star);
      EXPECT_EQ(largest_row_count(columns), diagonal ? n : n - 1);
    }
  }
}

// Where the distance-2 colouring reaches its bound, the star colouring needs
// no more colours.
TEST(Color, StarColouringOfRegularPatterns) {
  std::mt19937 random(13);
  std::vector<Columns> shapes{patterns::grid(4), patterns::grid(30), patterns::grid(141)};
  for (std::size_t half_width = 1; half_width <= 4; ++half_width) {
    for (std::size_t n : {2 * half_width + 1, std::size_t{100}, std::size_t{5000}}) {
      std::vector<std::uint32_t> place(n);
      std::iota(place.begin(), place.end(), 0);
      shapes.push_back(patterns::banded(place, half_width));
      std::ranges::shuffle(place, random);
      shapes.push_back(patterns::banded(place, half_width));
    }
  }
  for (auto const& columns : shapes) {
    auto const star = star_color(columns);
    SCOPED_TRACE(::testing::Message() << "n " << columns.size() << ", largest row " << largest_row_count(columns));
    EXPECT_LE(star.colors, colors_of(color_columns(columns)));
    expect_star(columns, star);
  }
}

}  // namespace
}  // namespace zuv::rt
