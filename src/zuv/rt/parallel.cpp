#include "zuv/rt/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zuv::rt {

namespace {

// A block must hold about this many instruction-points before handing it to
// another thread pays. Measured by bench/parallel_blocks.cpp (two blocks on
// two threads against one, the second core kept free with chrt -f on this
// 2-core host, two runs): handing a block over costs 10 to 45 us, so two
// threads match one from about 30 us of work per block. An instruction-point
// costs from 0.06 ns (Robertson's value, an 8-lane arithmetic kernel: 0.92 to
// 1.0x at 2^19, 1.3 to 1.4x at 2^20) to 0.4 to 1.6 ns (interpreters, library
// calls: break-even at 2^14 to 2^17, 1.7 to 1.9x at 2^20). The cheapest
// programs set it, in their unit: a caller weighs dearer work as that many of
// their instruction-points, so every block holds about 70 us of work.
constexpr std::size_t block_work = std::size_t{1} << 20;
// Enough blocks per thread that one slowed by the machine's other work hands
// its share to the others, and that the caller, done with its own, seldom
// waits long for a block a preempted worker holds. A block costs a kernel call
// and a few pointers more, nothing at this size.
constexpr std::size_t blocks_per_thread = 16;

std::atomic<std::size_t> threads{0};  // 0 until first asked: the usable cores

struct Job {
  Job(BlockTask task, std::size_t count, std::size_t block)
      : task(task), count(count), block(block), blocks(std::max<std::size_t>(count / block, 1)) {}

  BlockTask const task;
  std::size_t const count;
  std::size_t const block;
  std::size_t const blocks;
  std::atomic<std::size_t> next{0};  // the next block to take
  std::atomic<bool> failed{false};
  // Under the pool's mutex.
  std::size_t helpers = 0;  // workers inside
  std::exception_ptr failure;
};

class Pool {
 public:
  explicit Pool(pid_t owner) : owner_(owner) {}

  pid_t owner() const { return owner_; }

  void run(Job& job) {
    {
      std::unique_lock lock(mutex_);
      grow(thread_count() - 1);
      jobs_.push_back(&job);
      ++busy_;
    }
    work_.notify_all();
    drain(job, false);
    std::unique_lock lock(mutex_);
    --busy_;
    std::erase(jobs_, &job);
    // Workers that have taken no block of it yet may join other calls now.
    if (!jobs_.empty()) work_.notify_all();
    left_.wait(lock, [&] { return job.helpers == 0; });
  }

 private:
  // Runs blocks of `job` until none is left (or, for a worker, until more
  // threads are busy than the count allows).
  void drain(Job& job, bool worker) {
    for (;;) {
      if (worker && busy_.load(std::memory_order_relaxed) > thread_count()) return;
      std::size_t const b = job.next.fetch_add(1, std::memory_order_relaxed);
      if (b >= job.blocks) return;
      if (job.failed.load(std::memory_order_relaxed)) continue;
      std::size_t const first = b * job.block;
      try {
        job.task.run(job.task.context, first, b + 1 == job.blocks ? job.count : first + job.block);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!job.failure) job.failure = std::current_exception();
        job.failed.store(true, std::memory_order_relaxed);
      }
    }
  }

  Job* claimable() const {
    if (busy_.load(std::memory_order_relaxed) >= thread_count()) return nullptr;
    for (Job* job : jobs_) {
      if (job->next.load(std::memory_order_relaxed) < job->blocks) return job;
    }
    return nullptr;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      work_.wait(lock, [&] { return (job = claimable()) != nullptr; });
      ++job->helpers;
      ++busy_;
      lock.unlock();
      drain(*job, true);
      lock.lock();
      --busy_;
      if (--job->helpers == 0) left_.notify_all();
    }
  }

  // Up to `count` workers, with every signal blocked: signals go to threads
  // that can act on them. A worker that cannot be made leaves fewer.
  void grow(std::size_t count) {
    if (workers_ >= count) return;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      for (; workers_ < count; ++workers_) {
        std::thread worker([this] { serve(); });
        pthread_setname_np(worker.native_handle(), "zuv-worker");
        worker.detach();
      }
    } catch (std::system_error const&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  pid_t const owner_;
  std::mutex mutex_;
  std::condition_variable work_;  // workers wait here for a claimable job
  std::condition_variable left_;  // callers wait here for their helpers to leave
  std::vector<Job*> jobs_;
  std::size_t workers_ = 0;
  std::atomic<std::size_t> busy_{0};  // threads running blocks; changed under the mutex
};

// This process's pool. Never destroyed; one inherited through fork has no
// workers behind it and may have been locked by a thread the child lacks, so
// it is left untouched.
Pool& pool() {
  static std::atomic<Pool*> current{nullptr};
  pid_t const self = ::getpid();
  Pool* seen = current.load(std::memory_order_acquire);
  if (seen != nullptr && seen->owner() == self) return *seen;
  auto* const made = new Pool(self);
  if (current.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *seen;  // another thread of this process made one first
}

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

std::size_t thread_count() {
  std::size_t count = threads.load(std::memory_order_relaxed);
  if (count != 0) return count;
  count = std::min(usable_cores(), max_threads);
  std::size_t expected = 0;
  return threads.compare_exchange_strong(expected, count, std::memory_order_relaxed) ? count : expected;
}

void set_thread_count(std::size_t count) {
  threads.store(std::clamp<std::size_t>(count, 1, max_threads), std::memory_order_relaxed);
}

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  auto const blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::size_t count = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (count < 1 || count > max_threads) return std::nullopt;
  return count;
}

std::size_t block_points(std::size_t count, std::size_t cost, std::size_t grain) {
  std::size_t const threads_used = thread_count();
  if (threads_used < 2 || count < 2 * grain) return count;
  std::size_t const least = block_work / std::max<std::size_t>(cost, 1) + 1;
  std::size_t block = std::max(count / (threads_used * blocks_per_thread) + 1, least);
  block = (block + grain - 1) / grain * grain;
  return count < 2 * block ? count : block;
}

void run_blocks(std::size_t count, std::size_t block, BlockTask task) {
  if (count == 0) return;
  if (count < 2 * block || thread_count() < 2) return task.run(task.context, 0, count);
  Job job(task, count, block);
  pool().run(job);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace zuv::rt
