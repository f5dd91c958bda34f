/*
 * Blocks SIGINT and SIGTERM and hands them to one receiver thread, which sigwaits and cancels the
 * stop request at each. The destructor sets closing_ before sending that thread SIGTERM, so the
 * wake-up ends its loop instead.
 */
#include "app/stop_signals.h"

#include <pthread.h>

#include <csignal>

namespace quor::runtime::app {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals() {
  const sigset_t set = stop_signal_set();
  block_stop_signals();
  receiver_ = std::thread([this, set] {
    for (;;) {
      int signal = 0;
      // A failed sigwait or the closing wake-up ends the thread.
      if (::sigwait(&set, &signal) != 0 || closing_.load()) return;
      requested_.cancel();
    }
  });
}

StopSignals::~StopSignals() {
  closing_.store(true);
  // Thread-directed, so it reaches the receiver's sigwait and no other thread.
  ::pthread_kill(receiver_.native_handle(), SIGTERM);
  receiver_.join();
}

}  // namespace quor::runtime::app
