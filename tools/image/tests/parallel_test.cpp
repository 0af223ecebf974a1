/*
 * Checks how a batch of jobs is run: how many at once, in what order, and what a failure does to
 * the rest. The callbacks may run on several threads and record what they see in atomics and a
 * locked vector, which the tests read once RunJobs has returned.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace image {
namespace {

TEST(RunJobs, RunsEveryJobAtMostSoManyAtOnce) {
  for (size_t limit : {size_t{1}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(limit);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::mutex mu;
    std::vector<size_t> started;
    Result<void> done = RunJobs(12, limit, [&](size_t index, std::stop_token) -> Result<void> {
      {
        std::lock_guard lock(mu);
        started.push_back(index);
      }
      int now = ++running;
      // Raises peak to now unless it is already as high. A failed exchange loads the current peak
      // into p, so the loop ends once another thread has stored a value at least as large.
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Holds the job open so that others overlap with it; otherwise peak could stay at 1 even
      // with a limit of 3.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      return Ok();
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(started.size(), 12u);
    EXPECT_LE(peak.load(), static_cast<int>(limit));
    if (limit > 1) {
      EXPECT_GT(peak.load(), 1);
    }
    // Every job ran once; one at a time they run in order of their index.
    std::vector<size_t> sorted = started;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
    if (limit == 1) {
      EXPECT_EQ(sorted, started);
    }
  }
  // No jobs means success; the callback would fail if it were called.
  EXPECT_TRUE(RunJobs(0, 4, [](size_t, std::stop_token) -> Result<void> { return Fail("never"); }).has_value());
}

TEST(RunJobs, FirstFailureIsTheResultAndStopsTheOthers) {
  std::atomic<int> stopped{0};
  std::atomic<int> started{0};
  const auto begin = std::chrono::steady_clock::now();
  Result<void> done = RunJobs(20, 4, [&](size_t index, std::stop_token stop) -> Result<void> {
    ++started;
    if (index == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Fail("job 2 failed");
    }
    // The others wait until they are stopped (bounded, so a missing stop fails the test).
    for (int i = 0; i < 500 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop.stop_requested()) ++stopped;
    return Fail("stopped");
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "job 2 failed");
  EXPECT_EQ(started.load(), 4);  // nothing starts after the failure
  // Jobs 0 to 3 start; job 2 fails, and 0, 1 and 3 see the stop.
  EXPECT_EQ(stopped.load(), 3);
  // Without a stop, the waiting jobs would take 500 times 10 ms, about 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

}  // namespace
}  // namespace image
