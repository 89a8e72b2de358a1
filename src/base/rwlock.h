// A writer-preferring reader/writer lock: std::shared_mutex lets a steady stream of readers
// starve the chain's writer.
#pragma once

#include <pthread.h>

#include <cstdlib>

namespace zelk::base {

class RWLock {
 public:
  // The writer-preferring kind makes new readers wait while a writer is queued. Because it is
  // nonrecursive, a thread that already holds the shared lock must not take it again: the second
  // request would block behind the waiting writer forever.
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    // A constructor cannot return a Result, so a failed init ends the process.
    if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  // Deleting the copy operations also suppresses moves, so the pthread lock never changes address
  // after it is initialised.
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // These four names give the class the shape that std::unique_lock and std::shared_lock expect.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// RAII guards; std::unique_lock / std::shared_lock work too.
class ReadGuard {
 public:
  // The guard only holds a reference, so the lock must outlive the guard.
  explicit ReadGuard(RWLock& l) : l_(l) { l_.lock_shared(); }
  ~ReadGuard() { l_.unlock_shared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  RWLock& l_;
};

class WriteGuard {
 public:
  explicit WriteGuard(RWLock& l) : l_(l) { l_.lock(); }
  ~WriteGuard() { l_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RWLock& l_;
};

}  // namespace zelk::base
