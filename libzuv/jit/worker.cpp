#include "libzuv/jit/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zuv::jit {

namespace {

class Worker {
 public:
  Worker() = default;
  Worker(Worker const&) = delete;
  Worker& operator=(Worker const&) = delete;

  // At process exit: finishes the job in hand and leaves the rest to waiters.
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void enqueue(std::weak_ptr<CompileJob> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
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
  bool stopping_ = false;
  std::thread thread_;
};

Worker& worker() {
  static Worker instance;
  return instance;
}

}  // namespace

void enqueue(std::weak_ptr<CompileJob> job) { worker().enqueue(std::move(job)); }

void prepare_worker() { worker(); }

}  // namespace zuv::jit
