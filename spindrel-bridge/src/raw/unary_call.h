#pragma once

#include <map>
#include <memory>
#include <string>

#include "raw/raw_call.h"

namespace grpc {
class Channel;
}

namespace quor::bridge::raw {

// One unary call driven wholly on the calling thread, which waits on the call's own completion
// queue: no hand-off to gRPC's callback threads and back. The request goes out with its headers
// in one write; the first reply is kept and the rest read to the end. A time limit that passes
// first cancels the call, which then fails DeadlineExceeded with `timeout_text`; an OK status
// without a reply fails Internal "Missing response message.".
Collected run_unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                         const std::map<std::string, std::string>& headers,
                         const std::string& request, const TimeLimit& limit,
                         const std::string& timeout_text);

}  // namespace quor::bridge::raw
