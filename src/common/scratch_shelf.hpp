// ScratchShelf: per-worker scratch objects handed from task to task.
//
// A parallel stage cut into many small slices needs scratch (dense arrays
// sized to the whole input) per running worker, not per slice. A slice
// takes one from the shelf, or makes one when none is free, and gives it
// back when done, so there are never more than there are workers running
// at once.
//
// Thread-safety: take and give may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lowlevel {

template <class T>
class ScratchShelf {
 public:
  template <class Make>
  std::unique_ptr<T> take(Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return item;
      }
    }
    return std::make_unique<T>(make());
  }

  void give(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(item));
  }

  // Every object given back, for a caller that collects what the workers
  // wrote into their scratch; the shelf is left empty.
  std::vector<std::unique_ptr<T>> drain() {
    std::lock_guard lock(mutex_);
    return std::move(free_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace lowlevel
