// A thread that takes none of the process's signals: a stop or reload signal goes to the
// thread that waits for it (the service's signal watch), never to a helper thread that was
// started before the signals were blocked, whose default action would end the process.
//
//   std::thread worker = StartQuietThread([this] { Run(); });
//
// Public interface. The signal mask of the calling thread is the same after the call.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

template <typename F>
std::thread StartQuietThread(F&& f) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);  // inherited by the new thread
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return t;
}
