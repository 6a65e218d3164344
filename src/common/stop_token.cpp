#include "common/stop_token.hpp"

namespace lowlevel {

namespace {

thread_local StopToken* t_current = nullptr;

}  // namespace

StopToken::StopToken() noexcept = default;

StopToken::StopToken(PollFn poll, void* context) noexcept
    : poll_(poll),
      context_(context),
      owner_(std::this_thread::get_id()),
      next_poll_(std::chrono::steady_clock::now() + kPollInterval) {}

void StopToken::poll() noexcept {
  if (stop_requested()) return;
  if (poll_(context_)) request_stop();
  // Counted from the poll's end: a poll that waited for the interpreter
  // lock, or ran a long handler, does not make the next one due at once.
  next_poll_ = std::chrono::steady_clock::now() + kPollInterval;
}

void StopToken::poll_if_due() noexcept {
  if (stop_requested() || std::chrono::steady_clock::now() < next_poll_) return;
  poll();
}

StopToken* current_stop_token() noexcept { return t_current; }

void check_stop() {
  if (StopToken* token = t_current) token->check();
}

StopScope::StopScope(StopToken* token) noexcept : previous_(t_current) { t_current = token; }

StopScope::~StopScope() { t_current = previous_; }

}  // namespace lowlevel
