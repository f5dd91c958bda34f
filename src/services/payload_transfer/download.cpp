#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "services/common/request.h"
#include "services/payload_transfer/payload_files.h"
#include "services/payload_transfer/payload_transfer.h"
#include "services/payload_transfer/payload_transfer_state.h"

namespace quor::runtime::payload_transfer {

namespace {

using asio::experimental::awaitable_operators::operator&&;

// Chunks read per trip to the blocking pool: with the call's bounded outbound queue this keeps a
// download to a few MiB however large its range, while the next batch is read as the previous
// one is still being sent.
constexpr std::size_t kChunksPerRead = 16;

struct Target {
  std::string tenant_id;
  std::int64_t size = 0;
  std::filesystem::path file_path;
};

// False once the client is gone.
asio::awaitable<bool> send_chunks(ServerSink<v1::DownloadPayloadResponse>& sink,
                                  const v1::ResponseHeader& header, std::int64_t total_size,
                                  std::vector<PayloadChunk> chunks) {
  for (PayloadChunk& chunk : chunks) {
    v1::DownloadPayloadResponse item;
    *item.mutable_header() = header;
    item.set_data(std::move(chunk.data));
    item.set_offset(chunk.offset);
    item.set_total_size(total_size);
    item.set_eof(chunk.eof);
    if (!co_await sink.write(std::move(item))) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<Status> handle_download_payload(const RuntimeContext& ctx,
                                                v1::DownloadPayloadRequest request,
                                                OperationContext& /*call*/,
                                                ServerSink<v1::DownloadPayloadResponse>& sink) {
  const v1::Envelope* envelope = envelope_of(request);
  const v1::ResponseHeader header = response_header_from_envelope(envelope, "completed");
  const auto target = ctx.state->payload_transfer->payloads.with_entry_read(
      request.uri(), [](const PayloadRecord* record) -> std::optional<Target> {
        if (record == nullptr) return std::nullopt;
        return Target{record->tenant_id, record->payload_ref.size_bytes(), record->file_path};
      });
  if (!target) co_return Status(StatusCode::NOT_FOUND, "payload not found");
  if (auto error = ensure_tenant_scope(target->tenant_id, envelope)) {
    co_return Status(StatusCode::PERMISSION_DENIED, error->message() + " (" + error->code() + ")");
  }

  const std::int64_t size = target->size;
  const std::int64_t start = std::max<std::int64_t>(request.offset(), 0);
  if (start > size) co_return Status(StatusCode::INVALID_ARGUMENT, "offset exceeds payload size");
  // start + limit may not fit: compare the limit with what is left instead.
  const std::int64_t left = size - start;
  const std::int64_t end =
      request.limit() > 0 && request.limit() < left ? start + request.limit() : size;

  std::shared_ptr<PayloadFileReader> reader;
  try {
    auto opening = run_blocking(ctx.blocking, [path = target->file_path, start, end] {
      return PayloadFileReader::open(path, start, end);
    });
    auto opened = co_await std::move(opening);
    if (auto* status = std::get_if<Status>(&opened)) co_return std::move(*status);
    reader = std::move(std::get<std::unique_ptr<PayloadFileReader>>(opened));
  } catch (const std::exception& e) {
    co_return Status(StatusCode::INTERNAL, std::string("payload read task failed: ") + e.what());
  }

  // Each batch is sent while the next one is read.
  std::vector<PayloadChunk> batch;
  while (true) {
    std::variant<std::vector<PayloadChunk>, Status> read = std::vector<PayloadChunk>{};
    bool sent = true;
    std::optional<std::string> task_failure;
    try {
      auto sending = send_chunks(sink, header, size, std::move(batch));
      if (reader->done()) {
        sent = co_await std::move(sending);
      } else {
        auto reading =
            run_blocking(ctx.blocking, [reader] { return reader->read_chunks(kChunksPerRead); });
        auto both = std::move(reading) && std::move(sending);
        std::tie(read, sent) = co_await std::move(both);
      }
    } catch (const std::exception& e) {
      task_failure = e.what();
    }
    if (task_failure) {
      co_return Status(StatusCode::INTERNAL, "payload read task failed: " + *task_failure);
    }
    // Only a file changed behind the runtime's back fails here, after the open checked its size.
    if (auto* status = std::get_if<Status>(&read)) co_return std::move(*status);
    batch = std::move(std::get<std::vector<PayloadChunk>>(read));
    if (!sent || batch.empty()) break;
  }
  co_return Status::OK;
}

}  // namespace quor::runtime::payload_transfer
