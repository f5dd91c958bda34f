#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/security/sha256_stream.h"
#include "services/common/request.h"
#include "services/common/request_taker.h"
#include "services/payload_transfer/payload_files.h"
#include "services/payload_transfer/payload_transfer.h"
#include "services/payload_transfer/payload_transfer_state.h"

namespace quor::runtime::payload_transfer {

namespace {

namespace fs = std::filesystem;
using asio::experimental::awaitable_operators::operator&&;
using Source = RequestSource<v1::UploadPayloadRequest>;

// Data frames written to the file together, in frame order. A frame of kUploadOwnBufferBytes or
// more keeps its own buffer; a smaller one that follows the chunk before it is copied onto its
// end, so a run of tiny frames holds about its bytes, not a buffer per frame.
struct Run {
  std::vector<UploadChunk> chunks;
  std::size_t bytes = 0;
  // How many of the first chunks extend the running digest.
  std::size_t hashed = 0;
  // The last chunk was started by a small frame and takes the small frames that follow it.
  bool last_takes_small = false;

  // The run goes to the file: a run's worth of bytes, or as many chunks as one write should
  // carry (small frames placed anywhere but at the end of the chunk before them).
  bool full() const { return bytes >= kUploadRunBytes || chunks.size() >= kUploadRunChunks; }
};

// What one call has gathered from its frames.
struct Upload {
  v1::UploadPayloadResponse reply;
  // Content and labels of the init frame, completed into the reply's reference at the end.
  v1::PayloadRef ref;
  bool init_received = false;
  std::int64_t declared_size = 0;  // 0: none declared
  std::string tenant;
  std::string expected_digest;
  // The largest end offset written so far.
  std::int64_t current_size = 0;
  std::shared_ptr<UploadFile> file;
  std::optional<v1::Error> pending_error;
  // The stream ended or a business error stopped the reading.
  bool reading_over = false;
  // Data frames taken since the last run went to the pool.
  std::shared_ptr<Run> gathering = std::make_shared<Run>();
  // The SHA-256 of [0, current_size), kept while every frame with bytes has appended them at
  // the end; the first one placed anywhere else gives it up for a hash of the closed file.
  std::shared_ptr<security::Sha256Stream> digest = std::make_shared<security::Sha256Stream>();
  bool in_order = true;
};

v1::Error upload_error(std::string_view code, std::string_view message) {
  return error_new(code, std::string(message), false);
}

asio::awaitable<void> discard(const RuntimeContext& ctx, const std::shared_ptr<UploadFile>& file) {
  if (!file) co_return;
  auto task = run_blocking(ctx.blocking, [file] { file->discard(); });
  co_await std::move(task);
}

// Ends the call with `status` after removing the file.
asio::awaitable<Outcome<v1::UploadPayloadResponse>> fail(const RuntimeContext& ctx, Upload& up,
                                                         Status status) {
  co_await discard(ctx, up.file);
  co_return status;
}

// Replies with `error` after removing the file.
asio::awaitable<Outcome<v1::UploadPayloadResponse>> refuse(const RuntimeContext& ctx, Upload& up,
                                                           v1::Error error) {
  co_await discard(ctx, up.file);
  *up.reply.mutable_error() = std::move(error);
  co_return std::move(up.reply);
}

// An init frame; a status when the temporary file cannot be made.
asio::awaitable<std::optional<Status>> take_init(const RuntimeContext& ctx, Upload& up,
                                                 const fs::path& temp_path,
                                                 v1::UploadInitBody& init) {
  if (up.init_received) {
    up.pending_error =
        upload_error("QUOR_UPLOAD_INIT_DUPLICATE", "upload init frame can only appear once");
    co_return std::nullopt;
  }
  const v1::Envelope* envelope = envelope_of(init);
  *up.reply.mutable_header() = response_header_from_envelope(envelope, "completed");
  if (init.has_content()) *up.ref.mutable_content() = std::move(*init.mutable_content());
  *up.ref.mutable_labels() = std::move(*init.mutable_labels());
  up.declared_size = std::max<std::int64_t>(init.total_size(), 0);
  TenantResult tenant = require_envelope_tenant(envelope);
  if (!tenant.ok()) {
    up.pending_error = std::move(*tenant.error);
    co_return std::nullopt;
  }
  up.tenant = std::move(tenant.tenant);
  auto file = std::make_shared<UploadFile>(temp_path);
  up.file = file;
  auto task = run_blocking(ctx.blocking, [file] { return file->create(); });
  if (FileError err = co_await std::move(task)) {
    co_return Status(StatusCode::INTERNAL,
                     "failed to create temp payload file " + temp_path.string() + ": " + *err);
  }
  up.init_received = true;
  co_return std::nullopt;
}

// A data frame joins the run being gathered. A small one is copied, which leaves the frame's
// buffer to the next frame decoded into it.
void take_data(Upload& up, v1::UploadDataBody& body) {
  if (!up.init_received) {
    up.pending_error =
        upload_error("QUOR_UPLOAD_INIT_REQUIRED", "upload init must be sent before data chunks");
    return;
  }
  const std::int64_t offset = std::max<std::int64_t>(body.offset(), 0);
  if (offset > up.current_size) {
    up.pending_error = upload_error("QUOR_UPLOAD_OFFSET_INVALID",
                                    "chunk offset cannot skip ahead of current payload size");
    return;
  }
  std::string& data = *body.mutable_data();
  if (data.empty()) return;
  if (offset != up.current_size) up.in_order = false;
  Run& run = *up.gathering;
  up.current_size = std::max(up.current_size, offset + static_cast<std::int64_t>(data.size()));
  const bool small = data.size() < kUploadOwnBufferBytes;
  if (small && run.last_takes_small) {
    std::string& last = run.chunks.back().data;
    if (run.chunks.back().offset + static_cast<std::int64_t>(last.size()) == offset) {
      if (last.capacity() - last.size() >= data.size()) {
        // A frame that follows an in-order chunk is in order itself: the hashed count holds.
        last.append(data);
        run.bytes += data.size();
        return;
      }
      // A full chunk is never grown, which would copy its bytes again and hold both copies for
      // a moment: the next one is twice its size, within what the run can still take, so the
      // run's chunks hold about its bytes.
      std::string next;
      next.reserve(std::min(std::max(2 * last.capacity(), data.size()),
                            kUploadRunBytes - run.bytes + kUploadOwnBufferBytes));
      next.append(data);
      data = std::move(next);
    }
  }
  if (up.in_order) ++run.hashed;
  run.bytes += data.size();
  run.last_takes_small = small;
  run.chunks.push_back(UploadChunk{offset, std::move(data)});
}

// Data frames taken on the thread that received them while gather() waits for a frame: the ones
// that join the run without an error and while it has room. Every other frame wakes gather().
bool take_waiting(Upload& up, v1::UploadPayloadRequest& frame) {
  if (frame.body_case() != v1::UploadPayloadRequest::kDataBody || !up.init_received ||
      up.gathering->full() ||
      std::max<std::int64_t>(frame.data_body().offset(), 0) > up.current_size) {
    return false;
  }
  take_data(up, *frame.mutable_data_body());
  return true;
}

// Lets `source`, when it can, hand data frames to take_waiting for as long as it lives.
class TakingWhileReading {
 public:
  TakingWhileReading(Source& source, Upload& up)
      : taker_(dynamic_cast<RequestTaker<v1::UploadPayloadRequest>*>(&source)) {
    if (taker_ == nullptr) return;
    taker_->take_while_reading(
        [&up](v1::UploadPayloadRequest& frame) { return take_waiting(up, frame); });
  }
  ~TakingWhileReading() {
    if (taker_ != nullptr) taker_->take_while_reading({});
  }
  TakingWhileReading(const TakingWhileReading&) = delete;
  TakingWhileReading& operator=(const TakingWhileReading&) = delete;

 private:
  RequestTaker<v1::UploadPayloadRequest>* taker_;
};

void take_final(Upload& up, v1::UploadFinalBody& body) {
  if (!up.init_received) {
    up.pending_error =
        upload_error("QUOR_UPLOAD_INIT_REQUIRED", "upload init must be sent before final frame");
    return;
  }
  up.expected_digest = std::move(*body.mutable_expected_digest());
}

// Takes frames into the run being gathered until it holds a run's worth of bytes or the reading
// is over; a status when the call must end.
asio::awaitable<std::optional<Status>> gather(const RuntimeContext& ctx, Upload& up, Source& source,
                                              const fs::path& temp_path) {
  // The end of the call comes from the source here too, also while a run is being written.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!up.reading_over && !up.gathering->full()) {
    Source::Item item = co_await source.read();
    if (auto* status = std::get_if<Status>(&item)) co_return std::move(*status);
    if (std::holds_alternative<Source::End>(item)) {
      up.reading_over = true;
      break;
    }
    auto& frame = std::get<v1::UploadPayloadRequest>(item);
    switch (frame.body_case()) {
      case v1::UploadPayloadRequest::kInitBody:
        if (auto failure = co_await take_init(ctx, up, temp_path, *frame.mutable_init_body())) {
          co_return failure;
        }
        break;
      case v1::UploadPayloadRequest::kDataBody:
        take_data(up, *frame.mutable_data_body());
        break;
      case v1::UploadPayloadRequest::kFinalBody:
        take_final(up, *frame.mutable_final_body());
        break;
      case v1::UploadPayloadRequest::BODY_NOT_SET:
        break;
    }
    if (up.pending_error) up.reading_over = true;
  }
  co_return std::nullopt;
}

// Writes a run to the file and, at the same time, feeds its leading in-order chunks to the
// running digest; both on the pool. The system's text of a failed write.
asio::awaitable<FileError> store_run(const RuntimeContext& ctx, const Upload& up,
                                     const std::shared_ptr<Run>& run) {
  auto writing =
      run_blocking(ctx.blocking, [file = up.file, run] { return file->write(run->chunks); });
  if (run->hashed == 0) co_return co_await std::move(writing);
  auto hashing = run_blocking(ctx.blocking, [digest = up.digest, run] {
    for (std::size_t i = 0; i < run->hashed; ++i) digest->update(run->chunks[i].data);
  });
  auto both = std::move(writing) && std::move(hashing);
  co_return co_await std::move(both);
}

// Reads the frames, writing each full run while the next one is gathered, so that the network,
// the disk and the digest overlap; the last run is left for the finish. A status when the call
// must end.
asio::awaitable<std::optional<Status>> receive(const RuntimeContext& ctx, Upload& up,
                                               Source& source, const fs::path& temp_path) {
  std::optional<Status> failure = co_await gather(ctx, up, source, temp_path);
  while (!failure && !up.reading_over) {
    const auto run = std::exchange(up.gathering, std::make_shared<Run>());
    auto storing = store_run(ctx, up, run);
    auto next = gather(ctx, up, source, temp_path);
    auto both = std::move(storing) && std::move(next);
    auto [stored, gathered] = co_await std::move(both);
    if (stored) co_return Status(StatusCode::INTERNAL, "write failed: " + *stored);
    failure = std::move(gathered);
  }
  co_return failure;
}

// Checks size and digest of the received file, stores it and registers its record.
asio::awaitable<Outcome<v1::UploadPayloadResponse>> finish_upload(const RuntimeContext& ctx,
                                                                  Upload& up, const fs::path& dir) {
  const std::shared_ptr<UploadFile> file = up.file;
  if (up.gathering->bytes > 0) {
    const auto run = std::exchange(up.gathering, std::make_shared<Run>());
    auto storing = store_run(ctx, up, run);
    if (FileError err = co_await std::move(storing)) {
      co_return co_await fail(ctx, up, Status(StatusCode::INTERNAL, "flush failed: " + *err));
    }
  }
  auto finished = run_blocking(ctx.blocking, [file] { return file->finish(); });
  if (FileError err = co_await std::move(finished)) {
    co_return co_await fail(ctx, up, Status(StatusCode::INTERNAL, std::move(*err)));
  }
  if (up.declared_size > 0 && up.declared_size != up.current_size) {
    co_return co_await refuse(
        ctx, up,
        error_new("QUOR_UPLOAD_SIZE_MISMATCH",
                  "uploaded bytes " + std::to_string(up.current_size) +
                      " does not match declared total_size " + std::to_string(up.declared_size),
                  false));
  }

  // The running digest when every byte came in order; else the closed file is hashed.
  security::FileDigest hashed;
  std::optional<std::string> task_failure;
  std::optional<std::string> running;
  if (up.in_order) running = up.digest->final_hex();
  if (running) {
    hashed.digest = std::move(*running);
  } else {
    try {
      auto hashing = run_blocking(
          ctx.blocking, [path = file->path()] { return security::sha256_file_hex(path); });
      hashed = co_await std::move(hashing);
    } catch (const std::exception& e) {
      task_failure = e.what();
    }
  }
  if (task_failure) {
    co_return co_await fail(ctx, up,
                            Status(StatusCode::INTERNAL, "digest task failed: " + *task_failure));
  }
  if (!hashed.ok()) {
    co_return co_await fail(
        ctx, up, Status(StatusCode::INTERNAL, "digest computation failed: " + hashed.error));
  }
  std::string digest = "sha256:" + hashed.digest;
  if (!up.expected_digest.empty() && up.expected_digest != digest) {
    co_return co_await refuse(ctx, up,
                              upload_error("QUOR_UPLOAD_DIGEST_MISMATCH",
                                           "expected digest does not match uploaded payload"));
  }

  const std::string payload_id = new_prefixed_id("payload");
  std::string uri = std::string(kPayloadUriPrefix) + payload_id;
  fs::path stored = stored_payload_path(dir, payload_id);
  auto renaming = run_blocking(
      ctx.blocking, [from = file->path(), to = stored] { return rename_payload(from, to); });
  if (FileError err = co_await std::move(renaming)) {
    co_return co_await fail(
        ctx, up,
        Status(StatusCode::INTERNAL, "failed to rename payload " + file->path().string() + " -> " +
                                         stored.string() + ": " + *err));
  }
  file->keep();

  v1::PayloadRef& ref = up.ref;
  ref.set_uri(uri);
  ref.set_digest(std::move(digest));
  ref.set_size_bytes(up.current_size);
  ref.set_expires_at_unix_ms(0);
  *up.reply.mutable_ref() = ref;
  ctx.state->payload_transfer->payloads.insert_or_assign(
      std::move(uri), PayloadRecord{up.tenant, std::move(ref), std::move(stored)});
  co_return std::move(up.reply);
}

asio::awaitable<Outcome<v1::UploadPayloadResponse>> run_upload(const RuntimeContext& ctx,
                                                               Source& source) {
  Upload up;
  *up.reply.mutable_header() = response_header_from_envelope(nullptr, "completed");
  const RuntimeState& st = *ctx.state;
  const fs::path dir = st.payload_store_dir;
  auto making = run_blocking(ctx.blocking, [&st, dir] {
    return ensure_store_dir(dir, st.config.folders.temp_dir, st.payload_store_dir_is_default);
  });
  if (FileError err = co_await std::move(making)) {
    co_return Status(StatusCode::INTERNAL,
                     "failed to create payload store directory " + dir.string() + ": " + *err);
  }
  const fs::path temp_path = temp_payload_path(dir, new_prefixed_id("tmp"));

  std::optional<Status> failure;
  {
    // A run of small frames then costs one wake-up of this call, not one per frame.
    const TakingWhileReading taking(source, up);
    failure = co_await receive(ctx, up, source, temp_path);
  }
  if (failure) {
    co_return co_await fail(ctx, up, std::move(*failure));
  }

  if (up.pending_error) co_return co_await refuse(ctx, up, std::move(*up.pending_error));
  if (!up.init_received) {
    co_return co_await refuse(
        ctx, up, upload_error("QUOR_UPLOAD_INIT_REQUIRED", "upload init frame is required"));
  }
  co_return co_await finish_upload(ctx, up, dir);
}

}  // namespace

asio::awaitable<Outcome<v1::UploadPayloadResponse>> handle_upload_payload(
    const RuntimeContext& ctx, Source& source, OperationContext& /*call*/) {
  // A call that ends mid-upload (client gone, deadline, shutdown) must still get to remove its
  // file on the pool, so the end of the call is taken from the frame source, not thrown.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto outcome = co_await run_upload(ctx, source);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return outcome;
}

}  // namespace quor::runtime::payload_transfer
