#include "parallel/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "common/errors.hpp"
#include "parallel/stop_token.hpp"

namespace lowlevel {

namespace {

// One map handed to a pool. It lives on the caller's stack; every access to
// its bookkeeping happens under the pool mutex, so once the caller has seen
// `finished == chunks` no worker refers to it again.
struct Job {
  const std::function<void(std::size_t, std::size_t, std::size_t)>* body;
  std::size_t n;
  std::size_t chunks;
  std::size_t next = 0;      // next slice to hand out
  std::size_t finished = 0;  // slices done (or skipped after a failure)
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  std::condition_variable done;
  StopToken* stop = nullptr;  // the caller's, if its call may be stopped
};

void run_slice(Job& job, std::size_t chunk) noexcept {
  if (job.failed.load(std::memory_order_relaxed)) return;
  if (job.stop != nullptr && job.stop->stop_requested()) return;
  // Slices differ in length by at most one item and keep index order.
  const std::size_t base = job.n / job.chunks;
  const std::size_t extra = job.n % job.chunks;
  const std::size_t begin = chunk * base + std::min(chunk, extra);
  const std::size_t end = begin + base + (chunk < extra ? 1 : 0);
  try {
    (*job.body)(chunk, begin, end);
  } catch (...) {
    if (!job.failed.exchange(true)) job.error = std::current_exception();
  }
}

}  // namespace

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job*> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void worker_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      Job* job = queue.front();
      const std::size_t chunk = job->next++;
      if (job->next == job->chunks) queue.pop_front();
      lock.unlock();
      run_slice(*job, chunk);
      lock.lock();
      if (++job->finished == job->chunks) job->done.notify_all();
    }
  }

  void stop() noexcept {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

WorkerPool::WorkerPool(std::size_t workers, const char* name) : state_(new State) {
  workers = std::max<std::size_t>(workers, 1);
  try {
    state_->threads.reserve(std::min<std::size_t>(workers, 256));
    for (std::size_t i = 0; i < workers; ++i) {
      state_->threads.emplace_back([s = state_] { s->worker_loop(); });
    }
  } catch (const std::system_error& e) {
    state_->stop();
    delete state_;
    throw InternalError(std::string("could not start worker pool '") + name +
                        "': " + e.code().message() + " (" + e.code().category().name() + " error " +
                        std::to_string(e.code().value()) + ")");
  } catch (...) {
    state_->stop();
    delete state_;
    throw;
  }
  threads_count_ = workers;
}

WorkerPool::WorkerPool(Inline) : state_(new State), threads_count_(1) {}

WorkerPool::~WorkerPool() {
  state_->stop();
  delete state_;
}

void WorkerPool::run(std::size_t n, std::size_t chunks,
                     const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  chunks = std::clamp<std::size_t>(chunks, 1, n);
  Job job;
  job.body = &body;
  job.n = n;
  job.chunks = chunks;
  job.stop = current_stop_token();
  if (state_->threads.empty()) {
    // Inline: the caller is the worker, so nothing else can touch the job.
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) run_slice(job, chunk);
  } else {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(&job);
    state_->wake.notify_all();
    const auto all_done = [&] { return job.finished == job.chunks; };
    if (job.stop != nullptr && job.stop->polls_here()) {
      // The caller wakes every poll interval to let its poll decide. The
      // poll runs without the pool's lock, so a poll that starts another
      // call (on this pool too: its job queues behind this one) cannot
      // deadlock. Whatever it decides, the caller waits for every slice:
      // the job lives on this stack.
      while (!job.done.wait_for(lock, StopToken::kPollInterval, all_done)) {
        lock.unlock();
        job.stop->poll();
        lock.lock();
      }
    } else {
      job.done.wait(lock, all_done);
    }
  }
  // Slices skipped after a stop leave holes in the result; the stop wins
  // over any failure it may have caused.
  if (job.stop != nullptr && job.stop->stop_requested()) throw CallStopped();
  if (job.error) std::rethrow_exception(job.error);
}

std::size_t available_parallelism() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {

// The default pool belongs to the process that created it. A forked child
// inherits the pointer but none of the threads, and possibly a mutex that one
// of them held; so the child forgets both (the old pool is deliberately leaked:
// destroying it would join threads that do not exist) and builds anew.
std::mutex* g_default_mutex = new std::mutex;
WorkerPool* g_default_pool = nullptr;
std::once_flag g_atfork_once;

void forget_default_pool_in_child() noexcept {
  g_default_mutex = new (std::nothrow) std::mutex;
  g_default_pool = nullptr;
}

thread_local WorkerPool* t_current_pool = nullptr;

}  // namespace

WorkerPool& default_pool() {
  std::call_once(g_atfork_once,
                 [] { pthread_atfork(nullptr, nullptr, forget_default_pool_in_child); });
  if (g_default_mutex == nullptr) throw std::bad_alloc();
  std::lock_guard lock(*g_default_mutex);
  if (g_default_pool == nullptr) {
    g_default_pool = new WorkerPool(available_parallelism(), "default");
  }
  return *g_default_pool;
}

WorkerPool& current_pool() {
  return t_current_pool != nullptr ? *t_current_pool : default_pool();
}

std::size_t slice_count(std::size_t n, const WorkerPool& pool) noexcept {
  if (pool.size() <= 1) return 1;
  // Eight slices per worker evens out uneven items (long names, big buckets)
  // without making the per-slice locking visible.
  return std::min(n, pool.size() * 8);
}

StagePool::StagePool(std::optional<std::uint64_t> n_threads, const char* stage)
    : previous_(t_current_pool) {
  if (n_threads) {
    const std::uint64_t workers = std::max<std::uint64_t>(*n_threads, 1);
    const StopToken* stop = current_stop_token();
    if (workers == 1 && (stop == nullptr || !stop->polls_here())) {
      own_ = new WorkerPool(WorkerPool::Inline{});
    } else {
      own_ = new WorkerPool(static_cast<std::size_t>(std::min<std::uint64_t>(workers, SIZE_MAX)),
                            stage);
    }
    t_current_pool = own_;
  } else {
    t_current_pool = nullptr;
  }
}

StagePool::~StagePool() {
  t_current_pool = previous_;
  delete own_;
}

}  // namespace lowlevel
