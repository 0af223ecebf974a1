// The run context handed to every command: a cancellation token without a
// deadline. Operations that start child processes take it; a child whose
// context is cancelled while it runs is killed.
//
// An interrupt (SIGINT, SIGTERM or SIGHUP, seen by the entry point) cancels
// the context and then waits for the work that undoes itself on cancellation:
// a running child, which is killed and waited for, and a temporary file,
// which is removed. Such work announces itself with a CleanupScope for its
// whole duration, so the interrupt knows when nothing is left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace image {

class RunContext {
 public:
  RunContext()
      : cancelled_(std::make_shared<std::atomic<bool>>(false)), cleanup_(std::make_shared<CleanupState>()) {}
  bool Cancelled() const { return cancelled_->load(std::memory_order_relaxed); }
  void Cancel() const { cancelled_->store(true, std::memory_order_relaxed); }

  /// Announces work that must be undone when the run is interrupted. Returns
  /// false, announcing nothing, once Interrupt has begun: the work must then
  /// not start. Each successful call is matched by one EndCleanup.
  bool BeginCleanup() const {
    std::lock_guard<std::mutex> lock(cleanup_->mu);
    if (cleanup_->interrupted) return false;
    ++cleanup_->active;
    return true;
  }
  void EndCleanup() const {
    std::lock_guard<std::mutex> lock(cleanup_->mu);
    if (--cleanup_->active == 0) cleanup_->idle.notify_all();
  }

  /// Cancels the context, refuses new cleanup work and waits until the work
  /// announced before has ended, at most `limit`. Returns whether it ended.
  bool Interrupt(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(cleanup_->mu);
    cleanup_->interrupted = true;
    Cancel();
    return cleanup_->idle.wait_for(lock, limit, [this] { return cleanup_->active == 0; });
  }

 private:
  struct CleanupState {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;            // guarded by mu
    bool interrupted = false;  // guarded by mu
  };
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<CleanupState> cleanup_;
};

/// Holds a RunContext's BeginCleanup for its lifetime. When held() is false
/// the run is being interrupted and the work must not start.
class CleanupScope {
 public:
  explicit CleanupScope(const RunContext& ctx) : ctx_(ctx), held_(ctx.BeginCleanup()) {}
  ~CleanupScope() {
    if (held_) ctx_.EndCleanup();
  }
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
  bool held() const { return held_; }

 private:
  RunContext ctx_;
  bool held_;
};

}  // namespace image
