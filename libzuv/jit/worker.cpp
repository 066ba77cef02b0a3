#include "libzuv/jit/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zuv::jit {

namespace {

// Never destroyed and never joined: at process exit the thread is simply
// ended with the process (the exit gate keeps it out of LLVM meanwhile).
class Worker {
 public:
  void enqueue(std::weak_ptr<CompileJob> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      if (!started_) {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      }
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::shared_ptr<CompileJob> job = queue_.front().lock();
      queue_.pop_front();
      if (!job) continue;
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::weak_ptr<CompileJob>> queue_;
  bool started_ = false;
};

}  // namespace

void enqueue(std::weak_ptr<CompileJob> job) {
  static Worker& worker = *new Worker;
  worker.enqueue(std::move(job));
}

}  // namespace zuv::jit
