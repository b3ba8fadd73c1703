// A value that can be reached only under its own lock, so no code can touch
// the data without taking the lock that guards it.
#pragma once
#include <mutex>
#include <utility>

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  // The value, with the lock held as long as this lives.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(Mutex& mutex, T* value) : lock_(mutex), value_(value) {}
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked Lock() { return Locked(mutex_, &value_); }

 private:
  Mutex mutex_;
  T value_;
};
