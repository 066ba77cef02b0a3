#include "libzuv/jit/exit_gate.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace zuv::jit {

namespace {

class Gate {
 public:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) empty_.notify_all();
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    empty_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  int inside_ = 0;
  bool closed_ = false;
};

// Never destroyed: threads may pass it while the process exits.
Gate& gate() {
  static Gate& instance = *new Gate;
  return instance;
}

// exit() runs the exiting thread's thread_local destructors before any static
// destructor, so a guard held by the main thread closes the gate first. Should
// the main thread end alone, compilations fail from then on and evaluation
// interprets. The guard is armed when the library is loaded on the main thread,
// else the first time the main thread passes the gate. For an exit from another
// thread the atexit handler closes it: after LLVM's lazily made objects are
// gone, but before those made when the library was loaded.
struct MainThreadGuard {
  ~MainThreadGuard() { gate().close(); }
};

void arm_main_thread_guard() {
  thread_local bool const on_main_thread = ::gettid() == ::getpid();
  if (on_main_thread) {
    thread_local MainThreadGuard const guard;
    (void)guard;
  }
}

bool arm_exit_guards() {
  gate();
  std::atexit([] { gate().close(); });
  arm_main_thread_guard();
  return true;
}

[[maybe_unused]] bool const armed = arm_exit_guards();

}  // namespace

GatePass::GatePass() : entered_(gate().enter()) {
  if (entered_) arm_main_thread_guard();
}

GatePass::~GatePass() {
  if (entered_) gate().leave();
}

void close_exit_gate() { gate().close(); }

}  // namespace zuv::jit
