// StopToken: how the caller of a running call asks it to stop.
//
// A call that may be stopped owns one token and installs it on its thread
// with a StopScope. The engine never learns why it should stop: it sees a
// flag. Workers read the flag at each slice and inside long slices, through
// the token their caller took with current_stop_token(), and end their
// share by throwing CallStopped. The thread that owns the token also runs the token's poll
// function now and then (at most kPollInterval apart while it waits on
// workers, and wherever a long serial loop calls check_stop()), and the poll
// decides whether to raise the flag. The call
// then unwinds as from any other failure: every worker finishes or skips its
// slice, everything is freed on the way out, and no partial result is
// returned. A call without a token, or a thread without a StopScope (native
// tests, benchmarks, fuzzers), never stops and pays one thread-local read per
// check.
//
// When a poll is due is read from a clock, the steady clock unless the token
// was given another: native tests pass one they move by hand, so that what
// they check never depends on how fast the machine runs. The clock is read
// through one function pointer, and only on the owning thread once check()
// finds the flag down; the steady clock's own read costs far more.
//
// Thread-safety: stop_requested() and request_stop() from any thread; the
// poll function runs only on the owning thread, never while that thread
// holds a lock of the engine's, so it may itself start another call.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace lowlevel {

// Thrown through the engine when its call has been asked to stop.
class CallStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "call stopped"; }
};

class StopToken {
 public:
  // Runs on the owning thread; returns true when the call should stop.
  using PollFn = bool (*)(void* context) noexcept;
  using TimePoint = std::chrono::steady_clock::time_point;
  // Returns the current time; must never go backwards.
  using ClockFn = TimePoint (*)() noexcept;

  // Well below the 50 ms that a person notices, and rare enough that the
  // poll's cost (taking the interpreter lock back, for the binding) stays
  // out of sight.
  static constexpr std::chrono::milliseconds kPollInterval{20};

  // A token whose flag only request_stop() raises.
  StopToken() noexcept;
  // A token polled on the constructing thread by poll(context), with
  // kPollInterval measured on `clock`.
  StopToken(PollFn poll, void* context, ClockFn clock = &steady_now) noexcept;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  bool stop_requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }
  void request_stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }

  // Whether this thread is the one that runs the poll function.
  bool polls_here() const noexcept {
    return poll_ != nullptr && owner_ == std::this_thread::get_id();
  }

  // Runs the poll function now (owning thread only) and raises the flag if
  // it says so; once the flag is up, the poll function is not run again.
  void poll() noexcept;

  // Throws CallStopped if the flag is up; on the owning thread, polls first
  // when kPollInterval has passed since the last poll.
  void check() {
    if (polls_here()) poll_if_due();
    if (stop_requested()) throw CallStopped();
  }

 private:
  static TimePoint steady_now() noexcept { return std::chrono::steady_clock::now(); }
  void poll_if_due() noexcept;

  std::atomic<bool> stopped_{false};
  PollFn poll_ = nullptr;
  void* context_ = nullptr;
  ClockFn clock_ = &steady_now;
  std::thread::id owner_;
  TimePoint next_poll_;
};

// Throws CallStopped if `token` (possibly null) has its flag up. For loops on
// workers, which take the token once and read only its flag.
inline void throw_if_stopped(const StopToken* token) {
  if (token != nullptr && token->stop_requested()) throw CallStopped();
}

// The token of the call running on this thread, the one a StopScope
// installed; null when there is none.
StopToken* current_stop_token() noexcept;

// check() on this thread's current token, if any. Cheap enough for a loop
// that calls it every few thousand light items or every heavy one; a worker
// has no current token, so its loops use throw_if_stopped() on the token
// their caller took.
void check_stop();

// Installs a token on this thread for its lifetime (restoring the previous
// one, so a call made from inside a poll function has its own).
class StopScope {
 public:
  explicit StopScope(StopToken* token) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  StopToken* previous_;
};

}  // namespace lowlevel
