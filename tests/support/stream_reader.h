#pragma once
// Reads a server stream of a real gRPC call on its own thread into a list the test can wait on.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quor::testing {

template <typename Item>
class StreamReader {
 public:
  // `open(context)` starts the call and returns its reader, e.g.
  //   [&](grpc::ClientContext* c) { return stub.WatchEvents(c, request); }
  // The call gets a deadline well past any wait of a test, so a stuck stream ends on its own.
  template <typename Open>
  explicit StreamReader(Open open) {
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    reader_ = open(&ctx_);
    thread_ = std::thread([this] {
      // The server sends its headers once the call waits for its first item, which is after a
      // watch has subscribed.
      reader_->WaitForInitialMetadata();
      {
        std::lock_guard lock(mu_);
        opened_ = true;
        cv_.notify_all();
      }
      Item item;
      while (reader_->Read(&item)) {
        std::lock_guard lock(mu_);
        items_.push_back(item);
        cv_.notify_all();
      }
      const grpc::Status status = reader_->Finish();
      std::lock_guard lock(mu_);
      status_ = status;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    ctx_.TryCancel();
    thread_.join();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Waits until the server has sent its headers (or ended the call); false on time-out.
  bool wait_open(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return opened_ || status_.has_value(); });
  }
  // Waits until `done(items)` holds; false on time-out or when the stream ended without it.
  bool wait_for(const std::function<bool(const std::vector<Item>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(items_) || status_.has_value(); }) &&
           done(items_);
  }
  // The status that ended the stream, or nullopt if it is still open after `timeout`.
  std::optional<grpc::Status> wait_status(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return status_.has_value(); });
    return status_;
  }
  std::vector<Item> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<Item>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::optional<grpc::Status> status_;
  bool opened_ = false;
};

}  // namespace quor::testing
