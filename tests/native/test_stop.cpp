// Stopping a call: the pools skip the rest of a map once the token's flag is
// up, the waiting caller polls, a poll may itself run maps on the same pool,
// and a stopped pipeline leaves nothing behind that changes the next run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "check.hpp"
#include "parallel/stop_token.hpp"
#include "parallel/worker_pool.hpp"
#include "pipeline/pipelines.hpp"

namespace {

using lowlevel::CallStopped;
using lowlevel::StopScope;
using lowlevel::StopToken;
using namespace std::chrono_literals;

// A poll that says "stop" from its `after`-th call on, counting its calls.
struct CountingPoll {
  explicit CountingPoll(int stop_after, bool nest_a_map = false,
                        std::optional<std::uint64_t> threads = std::nullopt)
      : after(stop_after), nest(nest_a_map), nested_threads(threads) {}

  int calls = 0;
  int after;
  bool nest;  // run a map from inside the first poll, on nested_threads
  std::optional<std::uint64_t> nested_threads;
  bool nested_done = false;

  static bool poll(void* self) noexcept {
    auto& p = *static_cast<CountingPoll*>(self);
    ++p.calls;
    if (p.calls == 1 && p.nest) {
      // A signal handler that calls the module again: its own token, its own
      // maps, on the pool the stopped call is still using.
      StopToken inner;
      const StopScope scope(&inner);
      const lowlevel::StagePool pool(p.nested_threads, "nested");
      std::atomic<int> sum{0};
      lowlevel::parallel_for(100, [&](std::size_t i) { sum += static_cast<int>(i); });
      p.nested_done = sum == 4950;
    }
    return p.calls >= p.after;
  }
};

// Runs a map of slow items under `token` on a pool of `threads` (none: the
// default pool); returns how many items ran and whether it was stopped.
std::pair<int, bool> slow_map(StopToken& token, std::optional<std::uint64_t> threads,
                              std::size_t items = 400) {
  const StopScope scope(&token);
  const lowlevel::StagePool pool(threads, "test");
  std::atomic<int> ran{0};
  bool stopped = false;
  try {
    lowlevel::parallel_for(items, [&](std::size_t) {
      std::this_thread::sleep_for(2ms);
      ++ran;
    });
  } catch (const CallStopped&) {
    stopped = true;
  }
  return {ran.load(), stopped};
}

}  // namespace

TEST_CASE(stop_flag_ends_a_map_and_leaves_the_pool_usable) {
  for (const std::optional<std::uint64_t> threads :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1),
        std::optional<std::uint64_t>(3)}) {
    StopToken token;
    token.request_stop();
    const auto [ran, stopped] = slow_map(token, threads);
    CHECK(stopped);
    CHECK_EQ(ran, 0);

    StopToken fresh;
    const auto [all, stopped_again] = slow_map(fresh, threads, 50);
    CHECK(!stopped_again);
    CHECK_EQ(all, 50);
  }
}

TEST_CASE(stop_waiting_caller_polls_and_workers_stop_between_items) {
  // 400 items of 2 ms take at least 200 ms on any pool; the poll says stop
  // at its third call, about 60 ms in.
  for (const std::optional<std::uint64_t> threads :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    CountingPoll poll(3);
    StopToken token(&CountingPoll::poll, &poll);
    const auto [ran, stopped] = slow_map(token, threads);
    CHECK(stopped);
    CHECK_EQ(poll.calls, 3);
    CHECK(ran < 400);
  }
}

// On the default pool the nested map queues behind the stopped one, so it
// runs once that one's slices are done; the stop still wins.
TEST_CASE(stop_poll_may_run_maps_on_the_busy_pool) {
  for (const std::optional<std::uint64_t> nested :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2)}) {
    CountingPoll poll(1, true, nested);
    StopToken token(&CountingPoll::poll, &poll);
    const auto [ran, stopped] = slow_map(token, std::nullopt);
    CHECK(stopped);
    CHECK(poll.nested_done);
  }
}

TEST_CASE(stop_check_polls_only_on_the_owning_thread) {
  CountingPoll poll(1);
  StopToken token(&CountingPoll::poll, &poll);
  const StopScope scope(&token);
  lowlevel::check_stop();  // not yet due
  CHECK_EQ(poll.calls, 0);
  std::thread other([&] {
    const StopScope there(&token);
    std::this_thread::sleep_for(StopToken::kPollInterval + 5ms);
    lowlevel::check_stop();  // due, but not this thread's to poll
  });
  other.join();
  CHECK_EQ(poll.calls, 0);
  bool stopped = false;
  try {
    lowlevel::check_stop();
  } catch (const CallStopped&) {
    stopped = true;
  }
  CHECK(stopped);
  CHECK_EQ(poll.calls, 1);
}

TEST_CASE(stop_a_stopped_pipeline_changes_nothing_for_the_next) {
  lowlevel::OptionalNames names;
  for (int i = 0; i < 3000; ++i) {
    names.push_back("acme globex " + std::to_string(i % 700) + " holdings");
  }
  lowlevel::PipelineConfig config;
  config.threshold = 0.5f;
  const lowlevel::ClusterResult before = lowlevel::cluster_pipeline(names, config);
  // Stopped at each of the first polls, then at once.
  for (int after = 0; after < 4; ++after) {
    CountingPoll poll(after);
    StopToken token(&CountingPoll::poll, &poll);
    if (after == 0) token.request_stop();
    const StopScope scope(&token);
    bool stopped = false;
    try {
      (void)lowlevel::cluster_pipeline(names, config);
    } catch (const CallStopped&) {
      stopped = true;
    }
    // A call quicker than the polls may finish; it must then be whole.
    CHECK(stopped || poll.calls < after);
  }
  const lowlevel::ClusterResult after = lowlevel::cluster_pipeline(names, config);
  CHECK(after.cluster_ids == before.cluster_ids);
  CHECK(after.flagged_cluster_ids == before.flagged_cluster_ids);
}
