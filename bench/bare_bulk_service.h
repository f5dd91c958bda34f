#pragma once
// The bare baseline of the bulk-data figures: one grpc++ callback generic service that does the
// least a server of the same messages must do, with no routing, checking, coroutines or files.
//
// - UploadPayload: a sink that takes every message and answers with a PayloadRef whose
//   size_bytes is the bytes of all messages received and whose uri is their count.
// - DownloadPayload: a source that sends the payload it holds in memory as 64 KiB
//   DownloadPayloadResponse chunks, each built and serialised as it goes out.
// - OpenStream: an echo that reads each frame's type and sequence (skipping its body without a
//   copy) and answers every DATA frame with an ACK of its sequence.
// - Observe/Health: the bare echo of the whole-stack figures (echo_service.h).

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "echo_service.h"
#include "quor/v1/stream.pb.h"
#include "quor/v1/transfer.pb.h"

namespace quor::bench {

inline grpc::ByteBuffer serialised(const google::protobuf::Message& message) {
  grpc::ByteBuffer buffer;
  bool own = false;
  grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, &buffer, &own);
  return buffer;
}

class BareSink final : public grpc::ServerGenericBidiReactor {
 public:
  BareSink() { StartRead(&message_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      bytes_ += static_cast<std::int64_t>(message_.Length());
      ++count_;
      StartRead(&message_);
      return;
    }
    v1::UploadPayloadResponse reply;
    reply.mutable_ref()->set_size_bytes(bytes_);
    reply.mutable_ref()->set_uri(std::to_string(count_));
    reply_ = serialised(reply);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer message_;
  grpc::ByteBuffer reply_;
  std::int64_t bytes_ = 0;
  std::int64_t count_ = 0;
};

class BareSource final : public grpc::ServerGenericBidiReactor {
 public:
  explicit BareSource(std::string_view payload) : payload_(payload) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
    next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client gone"));
    next();
  }
  void OnDone() override { delete this; }

 private:
  static constexpr std::size_t kChunk = 65536;
  void next() {
    if (at_ >= payload_.size()) return Finish(grpc::Status::OK);
    const std::size_t n = std::min(kChunk, payload_.size() - at_);
    v1::DownloadPayloadResponse chunk;
    chunk.set_data(payload_.data() + at_, n);
    chunk.set_offset(static_cast<std::int64_t>(at_));
    chunk.set_total_size(static_cast<std::int64_t>(payload_.size()));
    at_ += n;
    chunk.set_eof(at_ >= payload_.size());
    out_ = serialised(chunk);
    StartWrite(&out_);
  }

  std::string_view payload_;
  std::size_t at_ = 0;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer out_;
};

class BareStreamEcho final : public grpc::ServerGenericBidiReactor {
 public:
  BareStreamEcho() { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      std::lock_guard lock(mu_);
      reading_ = false;
      if (!writing_) Finish(grpc::Status::OK);
      return;
    }
    std::int32_t type = 0;
    std::uint64_t sequence = 0;
    peek(in_, type, sequence);
    std::lock_guard lock(mu_);
    if (type == v1::StreamFrameKind::DATA) {
      v1::StreamFrame ack;
      ack.set_type(v1::StreamFrameKind::ACK);
      ack.set_sequence(sequence);
      ack.mutable_ack_body()->set_acked_through_sequence(sequence);
      pending_.push_back(serialised(ack));
      if (!writing_) write_next();
    }
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) pending_.clear();
    if (!pending_.empty()) return write_next();
    if (!reading_) Finish(grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  // Frame type (field 2) and sequence (field 3); every other field is skipped.
  static void peek(grpc::ByteBuffer& frame, std::int32_t& type, std::uint64_t& sequence) {
    using google::protobuf::internal::WireFormatLite;
    grpc::ProtoBufferReader reader(&frame);
    google::protobuf::io::CodedInputStream in(&reader);
    while (const std::uint32_t tag = in.ReadTag()) {
      const int field = WireFormatLite::GetTagFieldNumber(tag);
      if (field == 2 && WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
        std::uint32_t value = 0;
        in.ReadVarint32(&value);
        type = static_cast<std::int32_t>(value);
      } else if (field == 3 &&
                 WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
        in.ReadVarint64(&sequence);
      } else if (!WireFormatLite::SkipField(&in, tag)) {
        return;
      }
    }
  }
  void write_next() {
    writing_ = true;
    out_ = std::move(pending_.front());
    pending_.pop_front();
    StartWrite(&out_);
  }

  std::mutex mu_;
  bool reading_ = true;
  bool writing_ = false;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::deque<grpc::ByteBuffer> pending_;
};

class BareBulkService final : public grpc::CallbackGenericService {
 public:
  explicit BareBulkService(std::string_view payload) : payload_(payload) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == "/quor.v1.PayloadTransfer/UploadPayload") return new BareSink();
    if (ctx->method() == "/quor.v1.PayloadTransfer/DownloadPayload") {
      return new BareSource(payload_);
    }
    if (ctx->method() == "/quor.v1.Stream/OpenStream") return new BareStreamEcho();
    if (ctx->method() == "/quor.v1.Observe/Health") return new EchoReactor();
    class Unknown final : public grpc::ServerGenericBidiReactor {
     public:
      Unknown() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Unknown();
  }

 private:
  std::string_view payload_;
};

}  // namespace quor::bench
