// What the compiler hands back: a kernel, or why there is none, and the
// future through which a compilation in the background delivers one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zuv/jit/options.h"
#include "zuv/rt/errc.h"
#include "zuv/rt/internal_error.h"

namespace zuv::jit {

struct CompileFailure {
  errc code;
  std::string message;
};

// Whether `failure` is a broken invariant of zuv's own rather than a refusal of LLVM or the host.
inline bool is_internal(CompileFailure const& failure) { return failure.message.starts_with(internal_error_prefix); }

// The columns a kernel reads and writes: its program's input count (symbols,
// then seeds) and the sizes of its value, first- and second-derivative blocks.
struct KernelShape {
  std::uint64_t input_count = 0;
  std::uint64_t value_count = 0;
  std::uint64_t partial_count = 0;
  std::uint64_t second_count = 0;

  friend bool operator==(KernelShape const&, KernelShape const&) = default;
};

// entry(in, v, j, h, n): in[k] points at input k's n values; v[r], j[r], h[r]
// at room for n values of output r of the value, first- and second-derivative
// blocks. An empty block's array is never read, so it may be null.
using KernelEntry = void (*)(double const* const* in, double* const* v, double* const* j, double* const* h,
                             std::uint64_t n);

struct Kernel {
  KernelEntry entry = nullptr;
  // The code behind `entry` is freed when the last copy of this handle goes.
  std::shared_ptr<void const> keepalive;
  std::shared_ptr<std::string const> symbol;
  // The object code, kept when the options asked for it; null otherwise.
  std::shared_ptr<std::vector<std::byte> const> object;
  KernelShape shape;
  // The code-generation settings the code was made under: what a saved copy
  // of it is labelled with, whatever the equation's options say by then.
  Codegen codegen;
};

using KernelResult = std::expected<Kernel, CompileFailure>;

// One compilation, run exactly once: by the compiler's worker thread, or by the
// first thread that waits for it before the worker got to it.
class CompileJob {
 public:
  explicit CompileJob(std::function<KernelResult()> work) : work_(std::move(work)), done_(promise_.get_future()) {}

  // Runs the compilation unless another thread has claimed it.
  void run() {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    try {
      promise_.set_value(work_());
    } catch (...) {
      promise_.set_exception(std::current_exception());
    }
    work_ = nullptr;  // lets go of the program as soon as it is compiled
  }

  bool ready() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  KernelResult const& get() {
    run();
    return done_.get();
  }

 private:
  std::atomic<bool> claimed_{false};
  std::function<KernelResult()> work_;
  std::promise<KernelResult> promise_;
  std::shared_future<KernelResult> done_;
};

// A shared handle on a compilation; copies share one result. When every copy
// of a job the worker has not started is dropped, the job is abandoned.
class KernelFuture {
 public:
  KernelFuture() = default;
  explicit KernelFuture(std::shared_ptr<CompileJob> job) : job_(std::move(job)) {}

  bool valid() const { return job_ != nullptr; }
  // Never blocks.
  bool ready() const { return job_->ready(); }
  // Blocks until the result is there, compiling in this thread if nobody has
  // started yet. The compiler reports its failures as values, so this throws
  // only what the work itself could not catch.
  KernelResult const& get() const { return job_->get(); }
  void wait() const { get(); }

 private:
  std::shared_ptr<CompileJob> job_;
};

}  // namespace zuv::jit
