/*
 * Counts a session's live calls by id in live_, guarded by mutex_: enter adds an entry, each
 * Ticket's destructor removes it through leave, and on_stop records how to stop it. stop_and_wait
 * sets stopping_, runs the recorded stops and sleeps on idle_ until the map is empty.
 */
#include "common/session_calls.h"

#include <utility>
#include <vector>

namespace quor::bridge {

std::shared_ptr<SessionCalls::Ticket> SessionCalls::enter() {
  std::lock_guard lock(mutex_);
  if (stopping_) return nullptr;
  const std::uint64_t id = next_id_++;
  live_.emplace(id, nullptr);
  return std::shared_ptr<Ticket>(new Ticket(shared_from_this(), id));
}

void SessionCalls::Ticket::on_stop(std::function<void()> stop) {
  {
    std::lock_guard lock(calls_->mutex_);
    if (!calls_->stopping_) {
      calls_->live_[id_] = std::move(stop);
      return;
    }
  }
  stop();
}

SessionCalls::Ticket::~Ticket() { calls_->leave(id_); }

void SessionCalls::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
  if (live_.empty()) idle_.notify_all();
}

void SessionCalls::stop_and_wait() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [id, stop] : live_) {
      if (stop) stops.push_back(stop);
    }
  }
  // Outside the lock: a stop may let go of its call, and so of its ticket, on this thread.
  for (const auto& stop : stops) stop();
  // Drops the copied stops before waiting, so nothing they captured stays alive through the wait.
  stops.clear();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return live_.empty(); });
}

}  // namespace quor::bridge
