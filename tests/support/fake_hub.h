/*
 * Runs a gRPC Federation server on a loopback port that the system picks, for a member runtime
 * under test to talk to. Each unary call is logged into its public vector and answered with a copy
 * of the preset reply, under one mutex whose condition variable wakes wait_for(). Each watch call
 * gets its own Watch reactor, kept in open_watches_ until gRPC reports it done. push() and
 * end_watches() act on that set under the same mutex. Tests read the vectors, or change the
 * answers, while holding lock().
 */
#pragma once
// A stand-in hub for tests of a member runtime: a real gRPC server on a loopback port that records
// what a member sends, answers with what the test sets, and streams the invocations the test
// pushes.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quor/v1/federation.grpc.pb.h"

namespace quor::testing {

class FakeHub final : public v1::Federation::CallbackService {
 public:
  FakeHub() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; BuildAndStart writes the chosen port into port_, which
    // endpoint() then reports.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeHub() override {
    // Open watch streams are told to finish with OK first, before Shutdown's two-second deadline
    // ends whatever is still running.
    end_watches();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers; change them under `lock()` while a member runs.
  v1::JoinFederationResponse join_answer;
  v1::FederationHeartbeatResponse heartbeat_answer;
  v1::DispatchFederatedInvocationResponse dispatch_answer;

  // What members sent, in arrival order.
  std::vector<v1::JoinFederationRequest> joins;
  std::vector<v1::FederationHeartbeatRequest> heartbeats;
  std::vector<v1::LeaveFederationRequest> leaves;
  std::vector<v1::WatchFederatedInvocationsRequest> watches;
  std::vector<v1::FederatedInvocationResultRequest> reports;
  std::vector<v1::DispatchFederatedInvocationRequest> dispatches;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Waits up to `limit` for `done` (called under the lock) to hold.
  bool wait_for(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto held = lock();
    // The predicate is checked under the lock before waiting and after each wake-up; the result is
    // its value when waiting stops, so false means `limit` ran out first.
    return changed_.wait_for(held, limit, done);
  }

  // Sends `invocation` on every open watch stream.
  void push(const v1::FederatedInvocation& invocation) {
    auto held = lock();
    // A watch that has already finished or been told to end drops the invocation.
    for (Watch* watch : open_watches_) watch->offer(invocation);
  }

  // Ends every open watch stream with OK once what was pushed is written.
  void end_watches() {
    auto held = lock();
    for (Watch* watch : open_watches_) watch->end();
  }

  std::size_t open_watch_count() {
    auto held = lock();
    return open_watches_.size();
  }

  grpc::ServerUnaryReactor* JoinFederation(grpc::CallbackServerContext* context,
                                           const v1::JoinFederationRequest* request,
                                           v1::JoinFederationResponse* reply) override {
    return answer(context, request, reply, joins, join_answer);
  }
  grpc::ServerUnaryReactor* FederationHeartbeat(grpc::CallbackServerContext* context,
                                                const v1::FederationHeartbeatRequest* request,
                                                v1::FederationHeartbeatResponse* reply) override {
    return answer(context, request, reply, heartbeats, heartbeat_answer);
  }
  grpc::ServerUnaryReactor* LeaveFederation(grpc::CallbackServerContext* context,
                                            const v1::LeaveFederationRequest* request,
                                            v1::LeaveFederationResponse* reply) override {
    const v1::LeaveFederationResponse none;
    return answer(context, request, reply, leaves, none);
  }
  grpc::ServerUnaryReactor* ReportInvocationResult(
      grpc::CallbackServerContext* context, const v1::FederatedInvocationResultRequest* request,
      v1::FederatedInvocationResultResponse* reply) override {
    const v1::FederatedInvocationResultResponse accepted;
    return answer(context, request, reply, reports, accepted);
  }
  grpc::ServerUnaryReactor* DispatchFederatedInvocation(
      grpc::CallbackServerContext* context, const v1::DispatchFederatedInvocationRequest* request,
      v1::DispatchFederatedInvocationResponse* reply) override {
    return answer(context, request, reply, dispatches, dispatch_answer);
  }

  grpc::ServerWriteReactor<v1::FederatedInvocation>* WatchFederatedInvocations(
      grpc::CallbackServerContext*, const v1::WatchFederatedInvocationsRequest* request) override {
    auto held = lock();
    watches.push_back(*request);
    // The reactor owns itself: it stays in open_watches_ until OnDone erases it and deletes it.
    auto* watch = new Watch(this);
    open_watches_.insert(watch);
    // Wakes wait_for() callers that are waiting for a watch to open.
    changed_.notify_all();
    return watch;
  }

 private:
  // One open watch stream: writes what is offered, one at a time, and ends when told to.
  class Watch final : public grpc::ServerWriteReactor<v1::FederatedInvocation> {
   public:
    explicit Watch(FakeHub* hub) : hub_(hub) {}

    // Called under the hub's lock.
    void offer(const v1::FederatedInvocation& invocation) {
      if (finished_ || ending_) return;
      queue_.push_back(invocation);
      // Only one write is in flight at a time; while one is, the item waits in the queue and
      // OnWriteDone starts it.
      if (!writing_) write_next();
    }
    void end() {
      ending_ = true;
      // With a write in flight, finishing is left to OnWriteDone once the queue drains.
      if (!writing_) finish(grpc::Status::OK);
    }

    void OnWriteDone(bool ok) override {
      auto held = hub_->lock();
      writing_ = false;
      // The front item is popped only now because StartWrite was given its address; push_back on a
      // deque keeps existing elements at their addresses.
      queue_.pop_front();
      // A failed write ends the stream, and any queued items are never sent.
      if (!ok) return finish(grpc::Status::CANCELLED);
      if (!queue_.empty()) return write_next();
      if (ending_) finish(grpc::Status::OK);
    }
    void OnCancel() override {
      auto held = hub_->lock();
      // With a write in flight, its OnWriteDone arrives with ok false and finishes the stream
      // there.
      if (!writing_) finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      {
        auto held = hub_->lock();
        // Erased under the lock, so push() and end_watches() never reach a deleted reactor.
        hub_->open_watches_.erase(this);
        hub_->changed_.notify_all();
      }
      delete this;
    }

   private:
    void write_next() {
      writing_ = true;
      StartWrite(&queue_.front());
    }
    void finish(const grpc::Status& status) {
      // finish is reached from end, OnWriteDone and OnCancel; the flag keeps Finish to a single
      // call.
      if (finished_) return;
      finished_ = true;
      Finish(status);
    }

    FakeHub* hub_;
    std::deque<v1::FederatedInvocation> queue_;
    bool writing_ = false;
    bool ending_ = false;
    bool finished_ = false;
  };

  template <typename Request, typename Reply>
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* context, const Request* request,
                                   Reply* reply, std::vector<Request>& log, const Reply& preset) {
    {
      auto held = lock();
      log.push_back(*request);
      *reply = preset;
      changed_.notify_all();
    }
    // The default reactor completes every call with OK at once; a call never fails, it only gets
    // the preset reply.
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<Watch*> open_watches_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace quor::testing
