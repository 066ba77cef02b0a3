// Colour counts and times of the two Hessian colourings on typical and
// irregular patterns: the distance-2 column colouring (the baseline, measured
// in the same run) against the star colouring, and the largest row count,
// the lower bound of the distance-2 colouring.
//
//   color_bench
//
// Prints a Markdown table. The distance-2 colouring is left out where its
// conflict lists would cost n squared (arrowheads beyond 10,000 columns).
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "libzuv/color/color.h"
#include "tests/cpp/patterns.h"

namespace {

using namespace zuv::rt;
using patterns::Columns;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void row(std::string const& name, Columns const& columns, bool distance2) {
  auto const n = columns.size();
  auto start = std::chrono::steady_clock::now();
  auto const bound = largest_row_count(columns);
  double const bound_ms = since(start);
  std::string d2_colors = "-", d2_ms = "-", ratio = "-";
  start = std::chrono::steady_clock::now();
  auto const star = star_color(columns);
  double const star_ms = since(start);
  if (distance2) {
    start = std::chrono::steady_clock::now();
    auto const coloring = color_columns(columns);
    double const ms = since(start);
    auto const colors = n == 0 ? 0 : coloring.scatter.size() / n;
    d2_colors = std::to_string(colors);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    d2_ms = text;
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(star.colors) / static_cast<double>(colors));
    ratio = text;
  }
  std::printf("| %s | %zu | %zu | %.1f | %s | %s | %u | %.1f | %s |\n", name.c_str(), n, bound, bound_ms, d2_colors.c_str(),
              d2_ms.c_str(), star.colors, star_ms, ratio.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf("| pattern | n | largest row | ms | distance-2 colours | ms | star colours | ms | star / distance-2 |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (unsigned seed : {1u, 2u, 3u}) {
    row("random, 0.9% " + std::to_string(seed), patterns::random_symmetric(1000, 9, seed, true), true);
  }
  row("random, 2%", patterns::random_symmetric(1000, 20, 1, true), true);
  std::vector<std::uint32_t> place(1'000'000);
  std::iota(place.begin(), place.end(), 0);
  row("tridiagonal", patterns::banded(place, 1), true);
  row("banded, half width 3", patterns::banded(place, 3), true);
  row("grid 5-point", patterns::grid(1000), true);
  for (std::size_t n : {1'000, 10'000, 100'000, 1'000'000}) row("arrowhead", patterns::arrowhead(n, true), n <= 10'000);
}
