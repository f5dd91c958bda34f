#pragma once
// Stream sessions driven from a bench over loopback: the OPEN frame, a session filled with DATA
// frames (every one acknowledged) and its end, and the runtime's count of listed sessions.

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "loopback_bench.h"
#include "quor/v1/stream.grpc.pb.h"

namespace quor::bench {

// OPEN of session `id` for tenant "bench", granting `credits` DATA frames of up to
// `max_frame_size` bytes.
inline v1::StreamFrame open_frame(const std::string& id, std::int32_t credits,
                                  std::size_t max_frame_size) {
  v1::StreamFrame f;
  f.set_session_id(id);
  f.set_type(v1::StreamFrameKind::OPEN);
  f.set_sequence(1);
  *f.mutable_open_body()->mutable_envelope() = bench_envelope();
  f.mutable_open_body()->set_initial_credits(credits);
  f.mutable_open_body()->set_max_frame_size(static_cast<std::int32_t>(max_frame_size));
  return f;
}

// A session that has taken its DATA frames, every one acknowledged, and is still open.
struct OpenSession {
  std::string id;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<v1::StreamFrame, v1::StreamFrame>> channel;
  std::uint64_t sequence = 1;
};

// Opens session `id` and sends it `frames` DATA frames of `chunk`.
inline std::unique_ptr<OpenSession> open_session(v1::Stream::Stub& stub, const std::string& id,
                                                 int frames, const std::string& chunk) {
  auto s = std::make_unique<OpenSession>();
  s->id = id;
  s->channel = stub.OpenStream(&s->ctx);
  v1::StreamFrame open = open_frame(id, frames, chunk.size());
  open.mutable_open_body()->mutable_envelope()->set_request_id(id);
  s->channel->Write(open);
  v1::StreamFrame data;
  data.set_session_id(id);
  data.set_type(v1::StreamFrameKind::DATA);
  data.mutable_data_body()->set_payload(chunk);
  for (int i = 0; i < frames; ++i) {
    data.set_sequence(++s->sequence);
    if (!s->channel->Write(data)) fail("stream write failed");
  }
  v1::StreamFrame reply;
  for (int acked = 0; acked < frames; ++acked) {
    if (!s->channel->Read(&reply) || reply.type() != v1::StreamFrameKind::ACK) {
      fail("a frame was not acknowledged");
    }
  }
  return s;
}

// DONE, and the channel's end.
inline void end_session(OpenSession& s) {
  v1::StreamFrame done;
  done.set_session_id(s.id);
  done.set_type(v1::StreamFrameKind::DONE);
  done.set_sequence(++s.sequence);
  s.channel->Write(done);
  s.channel->WritesDone();
  v1::StreamFrame reply;
  while (s.channel->Read(&reply)) {
  }
  if (!s.channel->Finish().ok()) fail("session did not end");
}

// One session from OPEN to DONE.
inline void end_one_session(v1::Stream::Stub& stub, const std::string& id, int frames,
                            const std::string& chunk) {
  end_session(*open_session(stub, id, frames, chunk));
}

// The sessions the runtime lists for tenant "bench".
inline int listed_sessions(v1::Stream::Stub& stub) {
  grpc::ClientContext ctx;
  v1::ListStreamsRequest request;
  *request.mutable_envelope() = bench_envelope();
  v1::ListStreamsResponse reply;
  if (!stub.ListStreams(&ctx, request, &reply).ok()) fail("ListStreams failed");
  return reply.streams_size();
}

}  // namespace quor::bench
