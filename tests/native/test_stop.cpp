// Stopping a call: the pools skip the rest of a map once the token's flag is
// up, the waiting caller polls, a poll may itself run maps on the same pool,
// and a stopped pipeline leaves nothing behind that changes the next run.
//
// Nothing here depends on the machine's speed or core count: work items wait
// for the poll they are meant to overlap instead of sleeping, and when a
// check polls is decided by a clock the test moves.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "parallel/stop_token.hpp"
#include "parallel/worker_pool.hpp"
#include "pipeline/pipelines.hpp"

namespace {

using lowlevel::CallStopped;
using lowlevel::StopScope;
using lowlevel::StopToken;
using Threads = std::optional<std::uint64_t>;
using namespace std::chrono_literals;

// A clock that moves only when a test moves it.
std::atomic<std::int64_t> g_manual_ns{0};
StopToken::TimePoint manual_clock() noexcept {
  return StopToken::TimePoint(std::chrono::nanoseconds(g_manual_ns.load()));
}

// A clock on which a poll interval passes between any two reads, so every
// check on the owning thread polls.
std::atomic<std::int64_t> g_ticks{0};
StopToken::TimePoint ticking_clock() noexcept {
  return StopToken::TimePoint(StopToken::kPollInterval * (++g_ticks));
}

// A poll that says "stop" from its `after`-th call on, counting its calls.
struct CountingPoll {
  explicit CountingPoll(int stop_after, bool nest_a_map = false, Threads threads = std::nullopt)
      : after(stop_after), nest(nest_a_map), nested_threads(threads) {}

  std::atomic<int> calls{0};  // read by work items that wait for a poll
  int after;
  bool nest;  // run a map from inside the first poll, on nested_threads
  Threads nested_threads;
  bool nested_done = false;

  static bool poll(void* self) noexcept {
    auto& p = *static_cast<CountingPoll*>(self);
    const int call = ++p.calls;
    if (call == 1 && p.nest) {
      // A signal handler that calls the module again: its own token, its own
      // maps, on the pool the stopped call is still using.
      StopToken inner;
      const StopScope scope(&inner);
      const lowlevel::StagePool pool(p.nested_threads, "nested");
      std::atomic<int> sum{0};
      lowlevel::parallel_for(100, [&](std::size_t i) { sum += static_cast<int>(i); });
      p.nested_done = sum == 4950;
    }
    return call >= p.after;
  }
};

// Waits until `ready()` holds. The limit only keeps a broken stop from
// hanging the suite: no correct run comes near it.
template <class Ready>
bool wait_for(Ready&& ready) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

struct MapRun {
  int ran = 0;           // items that ran to their end
  bool stopped = false;  // the map threw CallStopped
  bool gave_up = false;  // an item's wait hit the limit
};

// Runs a map of `items` under `token` on a pool of `threads` (none: the
// default pool); each item first waits until `ready()` holds.
template <class Ready>
MapRun run_map(StopToken& token, Threads threads, std::size_t items, Ready ready) {
  const StopScope scope(&token);
  const lowlevel::StagePool pool(threads, "test");
  std::atomic<int> ran{0};
  std::atomic<bool> gave_up{false};
  MapRun out;
  try {
    lowlevel::parallel_for(items, [&](std::size_t) {
      if (!wait_for(ready)) gave_up = true;
      ++ran;
    });
  } catch (const CallStopped&) {
    out.stopped = true;
  }
  out.ran = ran.load();
  out.gave_up = gave_up.load();
  return out;
}

constexpr auto kAtOnce = [] { return true; };

std::size_t workers_of(Threads threads) {
  return threads ? static_cast<std::size_t>(*threads) : lowlevel::default_pool().size();
}

// Whether check_stop() on this thread throws CallStopped.
bool check_stops() {
  try {
    lowlevel::check_stop();
  } catch (const CallStopped&) {
    return true;
  }
  return false;
}

}  // namespace

TEST_CASE(stop_flag_ends_a_map_and_leaves_the_pool_usable) {
  for (const Threads threads : {Threads(), Threads(1), Threads(3)}) {
    CASE_LABEL("threads=", threads);
    StopToken token;
    token.request_stop();
    const MapRun stopped = run_map(token, threads, 400, kAtOnce);
    CHECK(stopped.stopped);
    CHECK_EQ(stopped.ran, 0);

    StopToken fresh;
    const MapRun whole = run_map(fresh, threads, 50, kAtOnce);
    CHECK(!whole.stopped);
    CHECK_EQ(whole.ran, 50);
  }
}

TEST_CASE(stop_waiting_caller_polls_and_workers_stop_between_items) {
  // Every item waits for the flag, so the map cannot end before the poll
  // says stop at its third call; once it has, no worker starts another item.
  for (const Threads threads : {Threads(), Threads(1), Threads(3)}) {
    CASE_LABEL("threads=", threads);
    CountingPoll poll(3);
    StopToken token(&CountingPoll::poll, &poll);
    const MapRun run = run_map(token, threads, 400, [&] { return token.stop_requested(); });
    CHECK(run.stopped);
    CHECK(!run.gave_up);
    CHECK_EQ(poll.calls.load(), 3);
    CHECK(static_cast<std::size_t>(run.ran) <= workers_of(threads));
  }
}

// On the default pool the nested map queues behind the stopped one, so it
// runs once that one's slices are done; the stop still wins. The outer items
// wait for the first poll, so that it comes while the map runs.
TEST_CASE(stop_poll_may_run_maps_on_the_busy_pool) {
  for (const Threads nested : {Threads(), Threads(2)}) {
    CASE_LABEL("nested threads=", nested);
    CountingPoll poll(1, true, nested);
    StopToken token(&CountingPoll::poll, &poll);
    const MapRun run = run_map(token, std::nullopt, 400, [&] { return poll.calls.load() > 0; });
    CHECK(run.stopped);
    CHECK(!run.gave_up);
    CHECK(poll.nested_done);
  }
}

TEST_CASE(stop_check_polls_when_due_and_only_on_the_owning_thread) {
  g_manual_ns = 0;
  const auto move_clock = [](std::chrono::nanoseconds by) { g_manual_ns += by.count(); };
  CountingPoll poll(2);
  StopToken token(&CountingPoll::poll, &poll, &manual_clock);
  const StopScope scope(&token);
  move_clock(StopToken::kPollInterval - 1ns);
  CHECK(!check_stops());  // not yet due
  CHECK_EQ(poll.calls.load(), 0);
  move_clock(1ns);
  std::thread other([&] {
    const StopScope there(&token);
    (void)check_stops();  // due, but not this thread's to poll
  });
  other.join();
  CHECK_EQ(poll.calls.load(), 0);
  CHECK(!check_stops());  // polls; the poll says go on
  CHECK_EQ(poll.calls.load(), 1);
  // The next poll is due a whole interval after this one.
  move_clock(StopToken::kPollInterval - 1ns);
  CHECK(!check_stops());
  CHECK_EQ(poll.calls.load(), 1);
  move_clock(1ns);
  CHECK(check_stops());  // polls; the poll says stop
  CHECK_EQ(poll.calls.load(), 2);
  // Once stopped, the poll is not run again.
  move_clock(StopToken::kPollInterval);
  CHECK(check_stops());
  CHECK_EQ(poll.calls.load(), 2);
}

TEST_CASE(stop_a_stopped_pipeline_changes_nothing_for_the_next) {
  lowlevel::OptionalNames names;
  for (int i = 0; i < 3000; ++i) {
    names.push_back("acme globex " + std::to_string(i % 700) + " holdings");
  }
  lowlevel::PipelineConfig config;
  config.threshold = 0.5f;
  const lowlevel::ClusterResult before = lowlevel::cluster_pipeline(names, config);
  // Stopped at once, then at each of the first polls: on the ticking clock
  // every check on this thread polls, and the pipeline makes more checks
  // than that, however fast it runs.
  for (int after = 0; after < 4; ++after) {
    CASE_LABEL("stopped at poll ", after);
    CountingPoll poll(after);
    StopToken token(&CountingPoll::poll, &poll, &ticking_clock);
    if (after == 0) token.request_stop();
    const StopScope scope(&token);
    bool stopped = false;
    try {
      (void)lowlevel::cluster_pipeline(names, config);
    } catch (const CallStopped&) {
      stopped = true;
    }
    CHECK(stopped);
    CHECK_EQ(poll.calls.load(), after);
  }
  const lowlevel::ClusterResult after = lowlevel::cluster_pipeline(names, config);
  CHECK(after.cluster_ids == before.cluster_ids);
  CHECK(after.flagged_cluster_ids == before.flagged_cluster_ids);
}

TEST_CASE(pool_of_one_runs_on_the_caller_unless_the_caller_polls) {
  // Inline, a polled caller could not poll until the map ended; unpolled, a
  // thread started per stage would only add its start-up cost.
  const auto threads_used = [](StopToken* token) {
    const StopScope scope(token);
    const lowlevel::StagePool pool(Threads(1), "test");
    std::vector<std::thread::id> ran_on(64);
    lowlevel::parallel_for(ran_on.size(),
                           [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
    return ran_on;
  };
  const std::vector<std::thread::id> caller(64, std::this_thread::get_id());
  CHECK(threads_used(nullptr) == caller);
  StopToken flag_only;
  CHECK(threads_used(&flag_only) == caller);
  CountingPoll poll(1 << 30);
  StopToken polled(&CountingPoll::poll, &poll);
  const std::vector<std::thread::id> worker = threads_used(&polled);
  CHECK(worker != caller);
  CHECK(std::all_of(worker.begin(), worker.end(), [&](auto id) { return id == worker[0]; }));
}
