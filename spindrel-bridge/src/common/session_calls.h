#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quor::bridge {

// The calls of one session that outlive the operation which started them (its streams), each
// counted from before its call starts until gRPC has let go of it, and with it of its hold on
// the session's channel. Stopping the session stops them all and waits for that, so the
// session's channel is always let go by the session's last holder, a host thread, and never by
// one of gRPC's callback threads.
class SessionCalls : public std::enable_shared_from_this<SessionCalls> {
 public:
  // One counted call. Held by whatever holds the call's context; the count drops when the last
  // holder lets it go.
  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // How to stop the call once it has started; run at once when the session is already
    // stopping.
    void on_stop(std::function<void()> stop);

   private:
    friend class SessionCalls;
    Ticket(std::shared_ptr<SessionCalls> calls, std::uint64_t id)
        : calls_(std::move(calls)), id_(id) {}
    std::shared_ptr<SessionCalls> calls_;
    std::uint64_t id_;
  };

  // A ticket for a new call, or nullptr once the session is stopping: that call must not start.
  std::shared_ptr<Ticket> enter();

  // Refuses new calls, stops every counted call and waits until gRPC has let go of each.
  void stop_and_wait();

 private:
  void leave(std::uint64_t id);

  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> live_;  // id -> how to stop it
};

}  // namespace quor::bridge
