#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/call_context.h"

namespace quor::sdk {

class StreamReactor;

// One typed server-streaming call read by the calling thread, one item at a time, each wait
// bounded by a deadline. Items pass our decoder. Dropping the stream cancels the call.
class TypedServerStream {
 public:
  TypedServerStream();
  ~TypedServerStream();
  TypedServerStream(const TypedServerStream&) = delete;
  TypedServerStream& operator=(const TypedServerStream&) = delete;

  // Sends the one request and waits for the server to open the stream (its headers). A call
  // refused before it opens gives the rendered status.
  std::optional<std::string> open(const SdkClient& client, std::string_view path,
                                  const google::protobuf::Message& request);

  enum class Next { item, closed, failed, timed_out };
  // Waits up to `deadline` for the next item. `failure` gets the rendered status of a stream
  // that ended with an error, or of an item that does not decode (status Internal).
  Next next(google::protobuf::Message& item, std::chrono::steady_clock::time_point deadline,
            std::string& failure);

 private:
  std::unique_ptr<StreamReactor> reactor_;
};

}  // namespace quor::sdk
