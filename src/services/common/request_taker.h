#pragma once
// What a source of requests may offer beside read(): requests taken on the thread that received
// them while a read() waits, so that a run of small frames does not wake the operation for each
// one. An operation finds it on its source with dynamic_cast; a source without it (an in-process
// caller's) simply yields every request from read().

#include <functional>

namespace quor::runtime {

template <typename Request>
class RequestTaker {
 public:
  // True when it took the request, which read() then never yields.
  using TakeFn = std::function<bool(Request&)>;

  // Lets `take` have the requests that arrive while a read() waits. It is called only while a
  // read() is waiting and every earlier request has been read or taken, one request at a time,
  // so it may touch what that read's caller owns, and nothing the operation touches meanwhile
  // elsewhere. A request it declines goes to the waiting read(), as does every later one until
  // a read() waits again with nothing queued. An empty `take` removes it; it must be removed
  // before what it touches goes away.
  virtual void take_while_reading(TakeFn take) = 0;

 protected:
  ~RequestTaker() = default;
};

}  // namespace quor::runtime
