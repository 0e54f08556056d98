// Tasks for the main thread, from any thread: the one queue both shells run.
// The shell's loop is woken once when tasks arrive and drains them; a closed
// queue takes nothing more and releases everyone still waiting.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmere::platform {

using Task = std::function<void()>;

class MainQueue {
 public:
  // The main thread is the one that makes the queue. `wake` is called, from
  // the posting thread, when tasks arrive while no drain is pending.
  explicit MainQueue(std::function<void()> wake);
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // False once the queue is closed.
  bool post(Task task);
  // Runs the task inline on the main thread, otherwise waits for the main
  // thread to run it. False, without running it, when the queue is closed
  // or closes first.
  bool run_on_main(Task task);
  // Main thread: runs what was queued when it began, not what those tasks
  // queue, so a task that posts again cannot starve the loop. True when
  // more is queued (the caller drains again; no new wake comes for it).
  bool drain();
  // Each dropped task is freed before its waiter is released: it may refer
  // to the waiter's stack.
  void close();
  bool closed() const;

 private:
  struct Queued {
    Task task;
    std::shared_ptr<std::promise<bool>> done;  // run_on_main's waiter
  };
  bool enqueue(Queued q);

  const std::thread::id main_thread_ = std::this_thread::get_id();
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Queued> queue_;
  bool closed_ = false;
  bool drain_pending_ = false;
};

}  // namespace quillmere::platform
