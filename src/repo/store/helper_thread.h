// A thread that does part of a command's work beside the calling thread. Started through pthreads
// so that a system that refuses one is a value to handle (the caller does the work itself), not a
// thrown error.
#pragma once

#include <pthread.h>

#include <functional>

namespace txq::repo {

class HelperThread {
 public:
  HelperThread() = default;
  // Waits for the body to return.
  ~HelperThread() { join(); }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Runs body on a new thread with every signal blocked in it, so that signals keep going to the
  // threads that handle them. False, and nothing runs, when the system refuses a thread.
  bool start(std::function<void()> body);
  // Waits for the body to return; nothing when none was started or it was already waited for.
  void join();

 private:
  static void* run(void* self);

  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace txq::repo
