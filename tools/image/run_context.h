// The run context handed to every command: a cancellation token without a
// deadline. Operations that start child processes take it; a child whose
// context is cancelled while it runs is killed.
#pragma once

#include <atomic>
#include <memory>

namespace image {

class RunContext {
 public:
  RunContext() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
  bool Cancelled() const { return cancelled_->load(std::memory_order_relaxed); }
  void Cancel() const { cancelled_->store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace image
