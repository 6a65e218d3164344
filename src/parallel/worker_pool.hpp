// Worker pools and the order-preserving parallel maps that run on them.
//
// Every parallel stage of the engine is a map over an index range whose
// result slots are written by exactly one task each, so results never depend
// on how many workers there are or how the range is split.
//
// Pools are plain std::thread workers. The process-wide default pool is sized
// to the processors this process may run on and is created on first use. A
// process forked from one that used the pool gets a fresh pool on its next use
// (the parent's workers do not exist in the child), so a forked child never
// waits on threads that are not there.
//
// A StagePool decides where the parallel maps of the current thread run: on a
// dedicated pool of max(n_threads, 1) workers built for the stage and joined
// when the StagePool ends, or on the default pool when no thread count was
// given. Parallel maps called outside any StagePool use the default pool.
// One thread for a call that nobody polls (no StopToken polls on the calling
// thread: native tests, benchmarks, fuzzers) runs inline on the calling
// thread instead: one worker and the caller would take turns anyway, and
// starting a thread per stage costs more than a small call's whole work. A
// call that is polled keeps its worker, so that its caller stays free to
// poll while it waits.
//
// The caller of a map waits while the workers run it; the first exception a
// task throws is rethrown to the caller once every running task has finished,
// and the remaining tasks are skipped. A map run for a call that has a
// StopToken (parallel/stop_token.hpp) skips its remaining slices once the
// token's flag is up and then throws CallStopped; parallel_for also stops
// between items. The waiting caller polls the token while it waits.
//
// Thread-safety: several threads may run maps on the default pool at once;
// their jobs share its workers. A StagePool belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "parallel/parallel_runner.hpp"
#include "parallel/stop_token.hpp"

namespace lowlevel {

class WorkerPool {
 public:
  // Starts `workers` threads (at least one). A thread that cannot be started
  // throws InternalError naming `name` and the system error.
  WorkerPool(std::size_t workers, const char* name);
  // A pool of one that starts no thread: run() runs every slice on the
  // calling thread, in order.
  struct Inline {};
  explicit WorkerPool(Inline);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return threads_count_; }

  // Runs body(chunk, begin, end) for the `chunks` contiguous slices of [0, n)
  // and returns when all are done. Slices are as even as possible, in order.
  void run(std::size_t n, std::size_t chunks,
           const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

  struct State;

 private:
  State* state_;
  std::size_t threads_count_ = 0;
};

// The process-wide pool, created on first use (again after a fork).
WorkerPool& default_pool();

// Number of processors this process may run on.
std::size_t available_parallelism() noexcept;

// The pipeline's stages by the names their pools carry (a pool that cannot
// start says which stage it was for). The single-machine pipelines, the
// signature stage and the stage kernels all take them from here.
struct Stage {
  static constexpr const char* kPreparation = "preparation";
  static constexpr const char* kSignatures = "signatures";
  static constexpr const char* kScoring = "scoring";
  static constexpr const char* kClustering = "clustering";
};

class StagePool {
 public:
  // With a thread count, builds a dedicated pool named after the stage.
  StagePool(std::optional<std::uint64_t> n_threads, const char* stage);
  ~StagePool();
  StagePool(const StagePool&) = delete;
  StagePool& operator=(const StagePool&) = delete;

 private:
  WorkerPool* own_ = nullptr;
  WorkerPool* previous_ = nullptr;
};

// The pool that parallel maps on this thread use now.
WorkerPool& current_pool();

// The number of slices a map over n items is cut into on `pool`: enough for
// load balance, few enough that per-slice bookkeeping stays negligible.
std::size_t slice_count(std::size_t n, const WorkerPool& pool) noexcept;

// Runs body(i) for every i in [0, n) on the current pool.
template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  if (n == 0) return;
  WorkerPool& pool = current_pool();
  const StopToken* stop = current_stop_token();
  pool.run(n, slice_count(n, pool), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      throw_if_stopped(stop);
      body(i);
    }
  });
}

// The current pool as a ParallelRunner, for the engine parts that borrow
// workers without knowing about pools.
inline ParallelRunner pool_runner() {
  return [](std::size_t n, const std::function<void(std::size_t)>& body) { parallel_for(n, body); };
}

// Returns {fn(0), fn(1), ..., fn(n - 1)}, computed on the current pool.
template <class T, class Fn>
std::vector<T> parallel_map(std::size_t n, Fn&& fn) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = fn(i); });
  return out;
}

// The parts one after another, each freed as soon as it is copied.
template <class T>
std::vector<T> join_parts(std::vector<std::vector<T>> parts) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    std::vector<T>().swap(part);
  }
  return out;
}

// Runs body(begin, end, out) on contiguous slices of [0, n), each slice
// appending to its own vector, and joins the vectors in slice order.
template <class T, class Body>
std::vector<T> parallel_collect(std::size_t n, Body&& body) {
  if (n == 0) return {};
  WorkerPool& pool = current_pool();
  const std::size_t chunks = slice_count(n, pool);
  std::vector<std::vector<T>> parts(chunks);
  pool.run(n, chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    body(begin, end, parts[chunk]);
  });
  return join_parts(std::move(parts));
}

}  // namespace lowlevel
