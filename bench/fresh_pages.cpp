// What result memory costs on this machine, on one thread and on two: clearing
// memory already mapped (as calloc clears reused heap memory, or the blocks
// clear a reused array's unnamed cells), and a first write into fresh pages,
// which the system maps and zeroes, in small and in huge pages. The last two
// are the floor of a dense result written into fresh memory. Best of several
// runs over 256 MiB; prints a Markdown table.
//
//   fresh_pages
//
// On a machine others load the second thread may find no core:
// `chrt -f 10 fresh_pages` (as root) gives both a core.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t bytes = std::size_t{256} << 20;
constexpr std::size_t small_page = 4096;

// Runs `f(first, size)` over `threads` equal parts of [memory, memory + bytes); seconds.
template <class F>
double split(char* memory, unsigned threads, F const& f) {
  auto const start = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  std::size_t const part = bytes / threads;
  for (unsigned k = 0; k < threads; ++k) running.emplace_back([&, k] { f(memory + k * part, part); });
  for (std::thread& t : running) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void row(char const* what, unsigned threads, double seconds) {
  std::printf("| %s | %u | %.1f | %.0f |\n", what, threads, bytes / seconds / 1e9, seconds / (bytes / small_page) * 1e9);
}

}  // namespace

int main() {
  std::printf("| memory | threads | GB/s | ns per 4 kB |\n|---|---:|---:|---:|\n");
  std::vector<char> mapped(bytes, 1);
  for (unsigned threads : {1u, 2u}) {
    double best = 1e9;
    for (int run = 0; run < 7; ++run) {
      best = std::min(best, split(mapped.data(), threads, [](char* p, std::size_t n) { std::memset(p, 0, n); }));
    }
    row("cleared, already mapped", threads, best);
  }
  for (int advice : {MADV_NOHUGEPAGE, MADV_HUGEPAGE}) {
    for (unsigned threads : {1u, 2u}) {
      double best = 1e9;
      for (int run = 0; run < 5; ++run) {
        void* fresh = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED) return 1;
        ::madvise(fresh, bytes, advice);
        best = std::min(best, split(static_cast<char*>(fresh), threads, [](char* p, std::size_t n) {
          for (std::size_t i = 0; i < n; i += small_page) p[i] = 1;
        }));
        ::munmap(fresh, bytes);
      }
      row(advice == MADV_HUGEPAGE ? "first write, fresh huge pages" : "first write, fresh small pages", threads, best);
    }
  }
  return 0;
}
