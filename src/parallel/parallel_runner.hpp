// The one way engine parts borrow a caller's workers.
//
// A ParallelRunner runs body(i) for every i in [0, count), possibly
// concurrently, and returns when all are done. Engine parts below the
// builder take one instead of knowing about worker pools; an empty runner
// means "on this thread". Whatever runs the bodies, results never depend on
// it: every body writes only its own share.
//
// Cost: one indirect call per index, so an index should stand for a slice
// of work (a part, a range of rows), not a single element.
// Ownership: a runner owns no workers; the builder's pool_runner looks up the
// calling thread's current pool each time it runs.
// Thread-safety: bodies run concurrently and must write disjoint data; an
// exception from a body reaches the runner's caller after the other bodies
// have stopped.
#pragma once

#include <cstddef>
#include <functional>

#include "parallel/stop_token.hpp"

namespace lowlevel {

using ParallelRunner =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

// Runs body over [0, count) on `run`, or in order on this thread without one
// (checking between items whether the call was asked to stop).
inline void run_parallel(const ParallelRunner& run, std::size_t count,
                         const std::function<void(std::size_t)>& body) {
  if (run) {
    run(count, body);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      check_stop();
      body(i);
    }
  }
}

}  // namespace lowlevel
