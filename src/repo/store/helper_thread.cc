#include "repo/store/helper_thread.h"

#include <signal.h>

#include <utility>

namespace txq::repo {

bool HelperThread::start(std::function<void()> body) {
  join();
  body_ = std::move(body);
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  started_ = ::pthread_create(&thread_, nullptr, &HelperThread::run, this) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started_) body_ = nullptr;
  return started_;
}

void HelperThread::join() {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
  body_ = nullptr;
}

void* HelperThread::run(void* self) {
  static_cast<HelperThread*>(self)->body_();
  return nullptr;
}

}  // namespace txq::repo
