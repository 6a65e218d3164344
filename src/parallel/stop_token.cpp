#include "parallel/stop_token.hpp"

#include <pthread.h>

#include <cstdlib>

namespace lowlevel {

namespace {

// The current token lives in a pthread key rather than a thread_local: a
// thread that never installed one (a worker, or a thread reaching
// check_stop() through code shared with the workers) then reads null
// without being given a block of the module's dynamic TLS, which
// LeakSanitizer's thread scan was seen to crash on at exit.
pthread_key_t make_key() noexcept {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) std::abort();
  return key;
}

pthread_key_t current_key() noexcept {
  static const pthread_key_t key = make_key();
  return key;
}

StopToken* current() noexcept {
  return static_cast<StopToken*>(pthread_getspecific(current_key()));
}

void set_current(StopToken* token) noexcept {
  // Fails only for an invalid key or exhausted memory on a thread's first
  // set; the token then simply stays unseen on this thread.
  (void)pthread_setspecific(current_key(), token);
}

}  // namespace

StopToken::StopToken() noexcept = default;

StopToken::StopToken(PollFn poll, void* context, ClockFn clock) noexcept
    : poll_(poll),
      context_(context),
      clock_(clock),
      owner_(std::this_thread::get_id()),
      next_poll_(clock() + kPollInterval) {}

void StopToken::poll() noexcept {
  if (stop_requested()) return;
  if (poll_(context_)) request_stop();
  // Counted from the poll's end: a poll that waited for the interpreter
  // lock, or ran a long handler, does not make the next one due at once.
  next_poll_ = clock_() + kPollInterval;
}

void StopToken::poll_if_due() noexcept {
  if (stop_requested() || clock_() < next_poll_) return;
  poll();
}

StopToken* current_stop_token() noexcept {
  return current();
}

void check_stop() {
  if (StopToken* token = current()) token->check();
}

StopScope::StopScope(StopToken* token) noexcept : previous_(current()) {
  set_current(token);
}

StopScope::~StopScope() {
  set_current(previous_);
}

}  // namespace lowlevel
