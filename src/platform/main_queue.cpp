/*
 * Queues tasks under a mutex until drain runs them, oldest first. The wake callback is called only
 * when no drain is pending yet. run_on_main also waits on a promise, which drain answers with true
 * and close with false.
 */
#include "platform/main_queue.h"

#include <utility>

namespace quillmere::platform {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

bool MainQueue::enqueue(Queued q) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(q));
    wake = !std::exchange(drain_pending_, true);
  }
  if (wake) wake_();
  return true;
}

bool MainQueue::post(Task task) {
  return enqueue({std::move(task), nullptr});
}

bool MainQueue::run_on_main(Task task) {
  if (on_main_thread()) {
    if (closed()) return false;
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  if (!enqueue({std::move(task), done})) return false;
  return result.get();
}

bool MainQueue::drain() {
  // Fixes the count, so tasks that post more cannot keep this loop going. After a true result the
  // caller must drain again, since no new wake comes.
  size_t n;
  {
    std::lock_guard lock(mutex_);
    n = queue_.size();
  }
  for (size_t i = 0; i < n; ++i) {
    Queued q;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.empty()) break;
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    q.task();
    // Destroys what the task captured before its waiter goes on.
    q.task = nullptr;
    if (q.done) q.done->set_value(true);
  }
  std::lock_guard lock(mutex_);
  if (closed_ || queue_.empty()) {
    drain_pending_ = false;
    return false;
  }
  return true;
}

void MainQueue::close() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (auto& q : dropped) {
    q.task = nullptr;
    if (q.done) q.done->set_value(false);
  }
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace quillmere::platform
