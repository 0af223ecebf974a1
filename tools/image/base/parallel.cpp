/*
 * Each worker takes the next index under the mutex, runs that job unlocked and repeats. Workers
 * share the counter, the first error and the stop source, and leave once the indexes run out or an
 * error is stored.
 */
#include "base/parallel.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace image {

Result<void> RunJobs(size_t count, size_t max_parallel,
                     const std::function<Result<void>(size_t index, std::stop_token stop)>& job) {
  std::mutex mu;
  size_t next = 0;
  std::optional<Error> first_error;
  std::stop_source stop;

  auto worker = [&] {
    for (;;) {
      size_t index;
      {
        std::lock_guard lock(mu);
        if (first_error || next == count) return;
        index = next++;
      }
      Result<void> done = job(index, stop.get_token());
      if (!done) {
        bool first = false;
        {
          std::lock_guard lock(mu);
          if (!first_error) {
            first_error = done.error();
            first = true;
          }
        }
        if (first) stop.request_stop();
        return;
      }
    }
  };
  // With 3 jobs and a limit of 8, two threads join the caller; a limit of 0 still gives one
  // worker.
  const size_t workers = std::min(std::max<size_t>(max_parallel, 1), count);
  {
    // Leaving this block joins the threads, so first_error can then be read without the lock.
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(worker);
    if (workers > 0) worker();
  }
  if (first_error) return Fail(*first_error);
  return Ok();
}

}  // namespace image
