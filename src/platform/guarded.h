// A value and the mutex that guards it, kept together so that the value can
// be reached only through its lock: the rule a comment beside a field would
// state is one the compiler checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quillmere {

template <class T>
class Guarded {
 public:
  // The value while the lock is held; the lock goes with the handle. Taken as
  // a temporary (`guarded.lock()->field`) it lasts for the one expression.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    // Lets go of the lock while waiting for `changed`, and holds it again to
    // look: true once pred(value) holds, false when the deadline came first.
    template <class Clock, class Duration, class Pred>
    bool wait_until(std::condition_variable& changed,
                    std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
      return changed.wait_until(lock_, deadline, [&] { return pred(*value_); });
    }
    // The same without a deadline.
    template <class Pred>
    void wait(std::condition_variable& changed, Pred pred) {
      changed.wait(lock_, [&] { return pred(*value_); });
    }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}

    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace quillmere
