// Running a list of jobs a few at a time, the first failure stopping the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "base/errors.h"

namespace image {

/// Runs `job(i, stop)` for every i in [0, count), starting them in order of
/// i, at most `max_parallel` at a time (the calling thread is one of them).
/// The first job to fail makes the result and stops the others: no job
/// starts after it, and `stop` is requested for those still running, which
/// end as soon as they notice it (their own failures then are dropped).
Result<void> RunJobs(size_t count, size_t max_parallel,
                     const std::function<Result<void>(size_t index, std::stop_token stop)>& job);

}  // namespace image
