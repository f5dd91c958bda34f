#pragma once
// The stop signals (SIGINT, SIGTERM), taken from the first moment of the process: blocked before
// any other thread exists, so that every thread inherits the mask and no stop signal ever ends
// the process by its default action, and received by a thread of their own, which turns the first
// one into the stop request. Child processes start with no signal blocked (runtime/process).

#include <atomic>
#include <thread>

#include "runtime/sync/shutdown_token.h"

namespace quor::runtime::app {

// Blocks SIGINT and SIGTERM in the calling thread, which every thread it starts inherits.
void block_stop_signals();

class StopSignals {
 public:
  // The first thing `main` does, before any thread is started.
  StopSignals();
  // Ends the receiving thread. The signals stay blocked: one that comes later is held, unseen,
  // until the process ends.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Cancelled at the first stop signal; later ones change nothing.
  const sync::ShutdownToken& requested() const { return requested_; }

 private:
  sync::ShutdownToken requested_;
  std::atomic<bool> closing_{false};
  std::thread receiver_;
};

}  // namespace quor::runtime::app
