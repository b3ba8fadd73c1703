// A value that many threads may read at once and one thread at a time may
// change, reached only under its lock. Writers are preferred, so a steady
// stream of readers cannot keep a change out forever. The exclusive side is
// recursive for its own thread: a thread that holds it may take it again,
// either way. Readers must not nest on other threads (a writer waiting
// between two shared takes would hold the second one off) and a reader
// never becomes a writer.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

class WriterRecursiveSharedMutex {
 public:
  WriterRecursiveSharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (pthread_rwlock_init(&lock_, &attributes) != 0) abort();
    pthread_rwlockattr_destroy(&attributes);
  }
  ~WriterRecursiveSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterRecursiveSharedMutex(const WriterRecursiveSharedMutex&) = delete;
  WriterRecursiveSharedMutex& operator=(const WriterRecursiveSharedMutex&) = delete;

  void lock() {
    if (Owned()) {
      depth_++;
      return;
    }
    pthread_rwlock_wrlock(&lock_);
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    pthread_rwlock_unlock(&lock_);
  }
  // The owner's shared take is one more exclusive level.
  void lock_shared() {
    if (Owned()) {
      depth_++;
      return;
    }
    pthread_rwlock_rdlock(&lock_);
  }
  void unlock_shared() {
    if (Owned()) {
      unlock();
      return;
    }
    pthread_rwlock_unlock(&lock_);
  }

 private:
  // Only this thread ever stores its own id, so a match cannot be stale.
  bool Owned() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  pthread_rwlock_t lock_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // touched by the owner only
};

template <typename T>
class SharedGuarded {
 public:
  // The value to change, with the lock held exclusive as long as this lives.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    Locked(Locked&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)), value_(other.value_) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (mutex_) mutex_->unlock();
    }

   private:
    friend class SharedGuarded;
    Locked(WriterRecursiveSharedMutex& mutex, T* value) : mutex_(&mutex), value_(value) { mutex.lock(); }
    WriterRecursiveSharedMutex* mutex_;
    T* value_;
  };
  // The value to read, with the lock held shared as long as this lives.
  class Reader {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    Reader(Reader&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)), value_(other.value_) {}
    Reader& operator=(Reader&&) = delete;
    ~Reader() {
      if (mutex_) mutex_->unlock_shared();
    }

   private:
    friend class SharedGuarded;
    Reader(WriterRecursiveSharedMutex& mutex, const T* value) : mutex_(&mutex), value_(value) { mutex.lock_shared(); }
    WriterRecursiveSharedMutex* mutex_;
    const T* value_;
  };

  template <typename... Args>
  explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  Locked Lock() { return Locked(mutex_, &value_); }
  Reader Read() { return Reader(mutex_, &value_); }

 private:
  WriterRecursiveSharedMutex mutex_;
  T value_;
};
