// The one way engine parts borrow a caller's workers.
//
// A ParallelRunner runs body(i) for every i in [0, count), possibly
// concurrently, and returns when all are done. Engine parts below the
// builder take one instead of knowing about worker pools; an empty runner
// means "on this thread". Whatever runs the bodies, results never depend on
// it: every body writes only its own share.
#pragma once

#include <cstddef>
#include <functional>

#include "common/stop_token.hpp"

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
