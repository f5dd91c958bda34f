// The router and the four call adapters, served on a loopback port over a catalog of test rows.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/v1/observe.pb.h"
#include "quor/v1/transfer.pb.h"
#include "rpc/raw_call.h"
#include "rpc/router.h"
#include "state/runtime_state.h"
#include "support/state_fixture.h"

namespace quor::runtime::rpc {
namespace {

using quor::testing::raw_call;
using quor::testing::RawCall;
using Request = v1::GetBurnRateRequest;  // field 2 `indicator_name` carries the test's text
using Reply = v1::HealthResponse;        // field 1 `status` carries the answer
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Every test row is registered under this service name; path() builds the call paths from it.
constexpr const char* kService = "test.Adapter";

std::string request_bytes(const std::string& text) {
  Request request;
  request.set_indicator_name(text);
  return request.SerializeAsString();
}

Reply reply_with(const std::string& text) {
  Reply reply;
  reply.set_status(text);
  return reply;
}

// A reply that fails to parse records a test failure and yields an empty text.
std::string reply_text(const std::string& bytes) {
  Reply reply;
  EXPECT_TRUE(reply.ParseFromString(bytes));
  return reply.status();
}

// A key of wire type 7: refused by every message.
const std::string kBadMessage = "\x0f";
// The decoder's exact text, expected both for unary calls and for frames handed to streaming
// operations.
const std::string kBadMessageText = "failed to decode Protobuf message: invalid wire type value: 7";

class CallAdapterTest : public ::testing::Test {
 protected:
  // Builds the catalog and a router that runs operations on io_, then serves them on a loopback
  // port the kernel picks. Each test calls this once, after SetUp has started the workers. The
  // ASSERT inside returns from serve only, not from the test.
  void serve(std::vector<MethodRow> rows, std::chrono::milliseconds unary_limit = 20s,
             std::size_t inbound_frames = 256, std::size_t outbound_capacity = 4) {
    catalog_ = std::make_unique<Catalog>(std::move(rows));
    // The router takes *catalog_. catalog_ is declared before router_, so it is destroyed after
    // the router.
    router_ = std::make_unique<Router>(
        *catalog_, CallSettings{.runtime = std::make_shared<const RuntimeContext>(fixture_.ctx),
                                .executor = io_.get_executor(),
                                .unary_time_limit = unary_limit,
                                .outbound_capacity = outbound_capacity,
                                .outbound_bytes = 1u << 20,
                                .inbound_frames = inbound_frames});
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the kernel choose; BuildAndStart writes the chosen port into `port`.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(router_.get());
    // -1 lifts gRPC's own 4 MiB receive cap, so the size-limit tests see the router's limit and
    // its OUT_OF_RANGE text instead.
    builder.SetMaxReceiveMessageSize(-1);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  // Exactly two workers run io_. The queued-calls test holds both of them, and the work guard
  // keeps run() from returning while no work is queued.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The server is shut down first, while the workers still run the operations it waits for. Only
  // then are the guard dropped, io_ stopped and the threads joined.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  static std::string path(const char* method) { return std::string("/") + kService + "/" + method; }

  quor::testing::StateFixture fixture_;
  asio::io_context io_;
  // Initialized after io_, which is declared before it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Waits for an event the operation signals; a bounded wait, so a broken adapter fails the test.
// Until `count` has not moved for half a second (at most 20 s): a writer held back by a bound
// stops getting anywhere.
void wait_until_still(const std::atomic<int>& count) {
  // Polls every 50 ms and returns once the count has not moved for more than 500 ms, or after 20 s
  // in any case. It reports nothing itself; the callers check the count afterwards.
  const auto start = std::chrono::steady_clock::now();
  int last = -1;
  auto still_since = start;
  while (std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(50ms);
    const int now = count;
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > 500ms) {
      return;
    }
  }
}

template <typename T>
T await_signal(std::future<T>& future) {
  // A future not ready within 10 s records a failure; get() then returns the value or rethrows
  // what the future holds.
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

TEST_F(CallAdapterTest, UnaryFramesReachTheOperationOrEndTheCallFirst) {
  std::atomic<int> runs{0};
  // Answers with the request's text plus the "x-test" metadata value. "status" returns a Status
  // outcome instead, and "throw" throws.
  serve({unary<Request, Reply>(kService, "Echo",
                               [&runs](const RuntimeContext&, Request request,
                                       OperationContext& call) -> asio::awaitable<Outcome<Reply>> {
                                 ++runs;
                                 if (request.indicator_name() == "status") {
                                   co_return Status(StatusCode::NOT_FOUND, "no such thing");
                                 }
                                 if (request.indicator_name() == "throw")
                                   throw std::runtime_error("boom");
                                 co_return reply_with(
                                     request.indicator_name() + "|" +
                                     std::string(call.metadata_value("x-test").value_or("")));
                               })});

  struct Case {
    const char* name;
    std::vector<std::string> frames;
    grpc::StatusCode code;
    std::string message;  // the status text, or the reply's text when OK
    int runs;
  };
  // Only the first of two frames becomes the request, yet a bad second frame still fails the call
  // with no run of the operation. All frames up to the client's half-close are therefore read and
  // decoded before the operation starts. A stray exception's own text never reaches the client.
  const std::vector<Case> cases = {
      {"one message", {request_bytes("a")}, grpc::StatusCode::OK, "a|meta", 1},
      {"empty message is a request", {""}, grpc::StatusCode::OK, "|meta", 1},
      {"first of two is the request",
       {request_bytes("a"), request_bytes("b")},
       grpc::StatusCode::OK,
       "a|meta",
       1},
      {"no message", {}, grpc::StatusCode::INTERNAL, "Missing request message.", 0},
      {"bad first", {kBadMessage}, grpc::StatusCode::INTERNAL, kBadMessageText, 0},
      {"bad second",
       {request_bytes("a"), kBadMessage},
       grpc::StatusCode::INTERNAL,
       kBadMessageText,
       0},
      {"status outcome",
       {request_bytes("status")},
       grpc::StatusCode::NOT_FOUND,
       "no such thing",
       1},
      {"stray exception",
       {request_bytes("throw")},
       grpc::StatusCode::INTERNAL,
       "internal error",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so `runs` counts only this call's operation runs.
    runs = 0;
    RawCall call(channel_, path("Echo"), {{"x-test", "meta"}});
    for (const auto& frame : c.frames) call.write(frame);
    // Half-closes, so the adapter knows the client sends no more frames.
    call.writes_done();
    std::string reply;
    const bool got_reply = call.read(reply);
    const grpc::Status status = call.finish();
    EXPECT_EQ(status.error_code(), c.code);
    // An OK call must carry the reply; a failed one carries no reply and only the status text.
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_TRUE(got_reply);
      EXPECT_EQ(reply_text(reply), c.message);
    } else {
      EXPECT_FALSE(got_reply);
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(runs.load(), c.runs);
  }
}

TEST_F(CallAdapterTest, RequestOverTheSizeLimitEndsWithOutOfRange) {
  serve({unary<Request, Reply>(kService, "Echo",
                               [](const RuntimeContext&, Request request,
                                  OperationContext&) -> asio::awaitable<Outcome<Reply>> {
                                 co_return reply_with(
                                     std::to_string(request.indicator_name().size()));
                               })});
  // Field 2 with a 4-byte length prefix: 1 + 4 + n bytes in all.
  auto message_of_size = [](std::size_t total) {
    return request_bytes(std::string(total - 1 - 4, 'x'));
  };
  ASSERT_EQ(message_of_size(4'194'304).size(), 4'194'304u);

  // Exactly at the limit, the request is accepted; one byte more is refused.
  auto at_limit = raw_call(channel_, path("Echo"), {message_of_size(4'194'304)});
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();

  auto over = raw_call(channel_, path("Echo"), {message_of_size(4'194'305)});
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: "
            "4194304 bytes");
}

TEST_F(CallAdapterTest, UnknownPathsAndRowsWithoutOperationAnswerUnimplemented) {
  // Rows given no operation answer UNIMPLEMENTED with an empty message, just like an unknown
  // method or service.
  serve({unary<Request, Reply>(kService, "Unwired"),
         server_stream<Request, Reply>(kService, "UnwiredStream")});
  for (const std::string& p : {path("Unwired"), path("UnwiredStream"), path("Missing"),
                               std::string("/other.Service/Unwired")}) {
    SCOPED_TRACE(p);
    auto reply = raw_call(channel_, p, {request_bytes("a")});
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(reply.status.error_message(), "");
    EXPECT_TRUE(reply.messages.empty());
  }
}

TEST_F(CallAdapterTest, UnaryTimeLimitEndsTheCallAndCancelsTheOperation) {
  std::promise<bool> op_ended;
  serve({unary<Request, Reply>(kService, "Slow",
                               [&op_ended](const RuntimeContext&, Request, OperationContext& call)
                                   -> asio::awaitable<Outcome<Reply>> {
                                 co_await call.done.wait();
                                 op_ended.set_value(call.done.is_cancelled());
                                 co_return reply_with("late");
                               })},
        50ms);
  auto reply = raw_call(channel_, path("Slow"), {request_bytes("a")});
  // The client gets DEADLINE_EXCEEDED with no reply, even though the operation later returns
  // "late".
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(reply.status.error_message(), "call time limit exceeded");
  EXPECT_TRUE(reply.messages.empty());
  auto ended = op_ended.get_future();
  EXPECT_TRUE(await_signal(ended));
}

// The peer is read from the transport only when asked, yet an operation gets it both while its
// call is live and after the call has ended under it.
TEST_F(CallAdapterTest, AnOperationReadsItsPeerDuringAndAfterItsCall) {
  std::promise<std::string> late_peer;
  serve({unary<Request, Reply>(
            kService, "Peer",
            [&late_peer](const RuntimeContext&, Request request,
                         OperationContext& call) -> asio::awaitable<Outcome<Reply>> {
              if (request.indicator_name() == "late") {
                // Waits on past the end of the call, when gRPC is done with its context.
                co_await asio::this_coro::throw_if_cancelled(false);
                co_await call.done.wait();
                // Waits a further 100 ms after the call has ended before reading the peer.
                asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
                co_await settle.async_wait(asio::use_awaitable);
                late_peer.set_value(call.peer_address() + "|" + call.peer_certificate_pem());
                co_return reply_with("late");
              }
              co_return reply_with(call.peer_address() + "|" + call.peer_certificate_pem());
            })},
        50ms);
  auto now = raw_call(channel_, path("Peer"), {request_bytes("now")});
  ASSERT_TRUE(now.status.ok()) << now.status.error_message();
  ASSERT_EQ(now.messages.size(), 1u);
  // A starts-with check for the loopback peer; the trailing '|' means the certificate text is
  // empty.
  EXPECT_EQ(reply_text(now.messages[0]).rfind("ipv4:127.0.0.1:", 0), 0u);
  EXPECT_EQ(reply_text(now.messages[0]).back(), '|');  // no client certificate

  auto late = raw_call(channel_, path("Peer"), {request_bytes("late")});
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto read = late_peer.get_future();
  const std::string peer = await_signal(read);
  EXPECT_EQ(peer.rfind("ipv4:127.0.0.1:", 0), 0u) << peer;
  EXPECT_EQ(peer.back(), '|');
}

TEST_F(CallAdapterTest, ServerStreamSendsEveryItemInOrderThenItsStatus) {
  serve({server_stream<Request, Reply>(kService, "Count",
                                       [](const RuntimeContext&, Request request, OperationContext&,
                                          ServerSink<Reply>& sink) -> asio::awaitable<Status> {
                                         const int count = std::stoi(request.indicator_name());
                                         for (int i = 0; i < count; ++i) {
                                           // A false write means the call is over and no client is
                                           // reading, so the operation stops.
                                           if (!co_await sink.write(reply_with(std::to_string(i))))
                                             co_return Status::OK;
                                         }
                                         // A non-OK final status shows that the status goes out
                                         // after every item, even when there are none (count 0).
                                         co_return Status(StatusCode::FAILED_PRECONDITION,
                                                          "after the items");
                                       })});
  // Far more items than the outbound queue holds, so writers wait for room.
  for (int count : {0, 2, 200}) {
    SCOPED_TRACE(count);
    // 200 items against the default outbound capacity of 4 makes the writer wait for room many
    // times.
    auto reply = raw_call(channel_, path("Count"), {request_bytes(std::to_string(count))});
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(reply.status.error_message(), "after the items");
    ASSERT_EQ(reply.messages.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(reply_text(reply.messages[i]), std::to_string(i));
  }
}

// Large replies to a client that reads nothing: the byte bound holds the operation back long
// before the count bound would, and once the client reads, every reply arrives in order.
TEST_F(CallAdapterTest, OutboundBytesHoldBackAWriterTheClientDoesNotRead) {
  constexpr int kReplies = 128;
  std::atomic<int> written{0};
  serve({server_stream<Request, Reply>(kService, "Flood",
                                       [&](const RuntimeContext&, Request, OperationContext&,
                                           ServerSink<Reply>& sink) -> asio::awaitable<Status> {
                                         for (int i = 0; i < kReplies; ++i) {
                                           std::string text = std::to_string(i) + ":";
                                           // Each reply is 256 KiB and starts with "i:", so the
                                           // order can be checked on arrival.
                                           text.resize(256 * 1024, 'x');
                                           if (!co_await sink.write(reply_with(text)))
                                             co_return Status::OK;
                                           ++written;
                                         }
                                         co_return Status::OK;
                                       })},
        20s, 256, 1024);
  RawCall call(channel_, path("Flood"), {}, 60s);
  call.write(request_bytes(""));
  call.writes_done();
  // 32 MiB is far more than any buffer on the way.
  wait_until_still(written);
  // 64 replies would already be 16 MiB, half the total, far past a 1 MiB byte bound plus transport
  // buffers.
  EXPECT_LT(written.load(), 64);

  std::string item;
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_TRUE(call.read(item)) << i;
    EXPECT_EQ(reply_text(item).rfind(std::to_string(i) + ":", 0), 0u) << i;
  }
  EXPECT_TRUE(call.finish().ok());
  // Once the client has read everything, every write has completed.
  EXPECT_EQ(written.load(), kReplies);
}

TEST_F(CallAdapterTest, StreamingCallsOutliveTheUnaryTimeLimit) {
  serve({server_stream<Request, Reply>(kService, "Pause",
                                       [](const RuntimeContext&, Request, OperationContext&,
                                          ServerSink<Reply>& sink) -> asio::awaitable<Status> {
                                         co_await sink.write(reply_with("before"));
                                         asio::steady_timer pause(
                                             co_await asio::this_coro::executor, 300ms);
                                         co_await pause.async_wait(asio::use_awaitable);
                                         co_await sink.write(reply_with("after"));
                                         co_return Status::OK;
                                       })},
        20ms);
  auto reply = raw_call(channel_, path("Pause"), {request_bytes("")});
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages.size(), 2u);
}

TEST_F(CallAdapterTest, ClientGoingAwayCancelsTheStreamingOperation) {
  std::promise<void> first_written;
  std::promise<bool> op_ended;
  serve({server_stream<Request, Reply>(kService, "Watch",
                                       [&](const RuntimeContext&, Request, OperationContext& call,
                                           ServerSink<Reply>& sink) -> asio::awaitable<Status> {
                                         co_await sink.write(reply_with("first"));
                                         first_written.set_value();
                                         try {
                                           // The wait either completes or throws system_error when
                                           // the call is cancelled; both count as the operation
                                           // ending.
                                           co_await call.done.wait();
                                           op_ended.set_value(true);
                                         } catch (const std::system_error&) {
                                           op_ended.set_value(true);  // cancelled where it waited
                                         }
                                         co_return Status::OK;
                                       })});
  RawCall call(channel_, path("Watch"));
  call.write(request_bytes(""));
  call.writes_done();
  std::string item;
  ASSERT_TRUE(call.read(item));
  auto written = first_written.get_future();
  // Waits until the operation has written its item, so the cancel reaches it while it waits on
  // call.done.
  await_signal(written);
  call.cancel();
  EXPECT_EQ(call.finish().error_code(), grpc::StatusCode::CANCELLED);
  auto ended = op_ended.get_future();
  EXPECT_TRUE(await_signal(ended));
}

TEST_F(CallAdapterTest, ClientStreamDecodesEachFrameWhenAsked) {
  serve({client_stream<Request, Reply>(kService, "Collect",
                                       [](const RuntimeContext&, RequestSource<Request>& source,
                                          OperationContext&) -> asio::awaitable<Outcome<Reply>> {
                                         std::string seen;
                                         for (;;) {
                                           // read() yields a decoded Request, a Status for a frame
                                           // that failed, or a third alternative at the end of the
                                           // stream.
                                           auto item = co_await source.read();
                                           if (auto* request = std::get_if<Request>(&item)) {
                                             seen += request->indicator_name() + ",";
                                           } else if (auto* status = std::get_if<Status>(&item)) {
                                             co_return *status;
                                           } else {
                                             co_return reply_with(seen);
                                           }
                                         }
                                       })});

  struct Case {
    const char* name;
    std::vector<std::string> frames;
    grpc::StatusCode code;
    std::string message;
  };
  // An empty frame decodes to an empty request, hence ",," in "a,,c,". A frame that fails to
  // decode and one over the size limit both reach the operation as a Status, which this operation
  // returns as the call's result.
  const std::vector<Case> cases = {
      {"no frames", {}, grpc::StatusCode::OK, ""},
      {"three frames", {request_bytes("a"), "", request_bytes("c")}, grpc::StatusCode::OK, "a,,c,"},
      {"bad frame reaches the operation",
       {request_bytes("a"), kBadMessage},
       grpc::StatusCode::INTERNAL,
       kBadMessageText},
      {"oversized frame reaches the operation",
       {request_bytes("a"), std::string(4'194'305, '\0')},
       grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
       "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = raw_call(channel_, path("Collect"), c.frames);
    EXPECT_EQ(reply.status.error_code(), c.code);
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_EQ(reply.messages.size(), 1u);
      EXPECT_EQ(reply_text(reply.messages[0]), c.message);
    } else {
      EXPECT_EQ(reply.status.error_message(), c.message);
    }
  }
}

TEST_F(CallAdapterTest, BidirectionalCallReadsAndWritesTogether) {
  serve({bidi_stream<Request, Reply>(
      kService, "Echo",
      [](const RuntimeContext&, RequestSource<Request>& source, OperationContext&,
         ServerSink<Reply>& sink) -> asio::awaitable<Status> {
        for (;;) {
          auto item = co_await source.read();
          if (auto* request = std::get_if<Request>(&item)) {
            // Each frame is echoed before the next read.
            co_await sink.write(reply_with(request->indicator_name()));
          } else if (auto* status = std::get_if<Status>(&item)) {
            co_return *status;
          } else {
            co_return Status::OK;
          }
        }
      })});
  RawCall call(channel_, path("Echo"));
  // Lockstep: each write waits for its echo, so reads and writes have to interleave within the one
  // call.
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(call.write(request_bytes(text)));
    std::string echoed;
    ASSERT_TRUE(call.read(echoed));
    EXPECT_EQ(reply_text(echoed), text);
  }
  call.writes_done();
  std::string none;
  // After the half-close, the operation returns OK with no further message.
  EXPECT_FALSE(call.read(none));
  EXPECT_TRUE(call.finish().ok());
}

// While the operation waits in read(), its taker gets the frames it accepts on gRPC's thread;
// a frame it declines, a frame that does not decode and a frame too large for it go to read().
// Every frame reaches exactly one of them, in order: a declined frame is read only after every
// frame before it was read or taken.
TEST_F(CallAdapterTest, AWaitingReadLeavesTheFramesItsTakerAcceptsToIt) {
  serve({bidi_stream<Request, Reply>(
      kService, "Take",
      [](const RuntimeContext&, RequestSource<Request>& source, OperationContext&,
         ServerSink<Reply>& sink) -> asio::awaitable<Status> {
        int taken = 0;
        // A reference dynamic_cast throws std::bad_cast if the source is not a RequestTaker.
        auto& taker = dynamic_cast<RequestTaker<Request>&>(source);
        // Accepts only frames whose text starts with "t-" and counts them. Accepted frames are
        // consumed on gRPC's thread and never reach read().
        taker.take_while_reading([&taken](Request& request) {
          if (request.indicator_name().rfind("t-", 0) != 0) return false;
          ++taken;
          return true;
        });
        for (;;) {
          auto item = co_await source.read();
          if (auto* request = std::get_if<Request>(&item)) {
            // The echo carries the frame's first 8 characters and the taker's count at the moment
            // read() returned it.
            co_await sink.write(reply_with(request->indicator_name().substr(0, 8) + " after " +
                                           std::to_string(taken)));
          } else if (auto* status = std::get_if<Status>(&item)) {
            co_return *status;
          } else {
            co_return Status::OK;
          }
        }
      })});
  RawCall call(channel_, path("Take"));
  // Each round sends a frame the taker accepts and one it declines, then waits for the echo of
  // the declined one: the operation is waiting again soon after it, so some later round's first
  // frame goes to the taker.
  int taken = 0;
  // Up to 200 rounds, stopping at the first round whose accepted frame was taken.
  for (int round = 0; round < 200 && taken == 0; ++round) {
    const std::string accepted = "t-" + std::to_string(round);
    const std::string declined = "d-" + std::to_string(round);
    ASSERT_TRUE(call.write(request_bytes(accepted)));
    ASSERT_TRUE(call.write(request_bytes(declined)));
    std::string echo;
    ASSERT_TRUE(call.read(echo));
    int read_directly = 0;
    // An echo of the accepted frame means it reached read() directly, because the operation was
    // not waiting when it arrived; the declined frame's echo follows it.
    if (reply_text(echo).rfind(accepted + " ", 0) == 0) {
      read_directly = 1;
      ASSERT_TRUE(call.read(echo));
    }
    // For example, if round 5's accepted frame was taken, taken becomes 1 and the next echo must
    // read "d-5 after 1".
    taken += 1 - read_directly;
    ASSERT_EQ(reply_text(echo), declined + " after " + std::to_string(taken));
  }
  ASSERT_GT(taken, 0);

  std::string large = "t-large:";
  // One byte past what the taker may take: the frame goes to read() despite its "t-" prefix, and
  // the count stays the same.
  large.resize(kTakerFrameBytes + 1, 'x');
  ASSERT_TRUE(call.write(request_bytes(large)));
  std::string echo;
  ASSERT_TRUE(call.read(echo));
  EXPECT_EQ(reply_text(echo), "t-large: after " + std::to_string(taken));

  // A frame that fails to decode is never taken. read() returns it as a Status, and the operation
  // ends the call with it.
  ASSERT_TRUE(call.write(kBadMessage));
  EXPECT_FALSE(call.read(echo));
  const grpc::Status status = call.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), kBadMessageText);
}

// The chunk size clients send most still counts as a small frame with the fields that carry it,
// the widest offset included.
TEST(TakerFrameBytes, ASixtyFourKiBUploadChunkIsASmallFrame) {
  v1::UploadPayloadRequest frame;
  // 64 KiB of data with offset -1, checked against the taker's frame bound.
  frame.mutable_data_body()->set_data(std::string(64u << 10, 'x'));
  frame.mutable_data_body()->set_offset(-1);
  EXPECT_LE(frame.ByteSizeLong(), kTakerFrameBytes);
}

// Frames are read ahead of a streaming operation only within the call's bounds: a client that
// sends faster than the operation takes frames is held back, and every frame still arrives, in
// order, once the operation reads again.
TEST_F(CallAdapterTest, ReadAheadHoldsBackAFastClientAndLosesNoFrame) {
  // 128 frames of 256 KiB, while serve's inbound_frames is set to 4 below.
  constexpr int kFrames = 128;
  std::atomic<bool> released{false};
  serve({client_stream<Request, Reply>(
            kService, "Slow",
            [&](const RuntimeContext&, RequestSource<Request>& source,
                OperationContext&) -> asio::awaitable<Outcome<Reply>> {
              // A timer with no expiry yet; the pause loop sets one before each wait.
              asio::steady_timer pause(co_await asio::this_coro::executor);
              int count = 0;
              bool in_order = true;
              for (;;) {
                auto item = co_await source.read();
                // The first frame taken, the call reads on ahead while the operation pauses.
                while (!released) {
                  pause.expires_after(5ms);
                  co_await pause.async_wait(asio::use_awaitable);
                }
                if (auto* request = std::get_if<Request>(&item)) {
                  in_order = in_order &&
                             request->indicator_name().rfind(std::to_string(count) + ":", 0) == 0;
                  ++count;
                } else if (auto* status = std::get_if<Status>(&item)) {
                  co_return *status;
                } else {
                  // The reply carries the count and whether every frame arrived in order.
                  co_return reply_with(std::to_string(count) + (in_order ? " in order" : ""));
                }
              }
            })},
        20s, 4);

  RawCall call(channel_, path("Slow"), {}, 60s);
  std::atomic<int> written{0};
  // A separate thread, because a held-back write blocks. `written` counts only completed writes.
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::string text = std::to_string(i) + ":";
      text.resize(256 * 1024, 'x');
      if (!call.write(request_bytes(text))) return;
      ++written;
    }
  });
  // 32 MiB is far more than any buffer on the way.
  wait_until_still(written);
  EXPECT_LT(written.load(), 64);

  // Released, the operation drains the read-ahead, the writer completes all 128 writes, and the
  // thread is joined before the half-close.
  released = true;
  writer.join();
  ASSERT_EQ(written.load(), kFrames);
  call.writes_done();
  std::string reply;
  ASSERT_TRUE(call.read(reply));
  EXPECT_EQ(reply_text(reply), std::to_string(kFrames) + " in order");
  EXPECT_TRUE(call.finish().ok());
}

TEST_F(CallAdapterTest, ShutdownEndsOpenStreamsAndRefusesNewOnes) {
  std::promise<void> watching;
  std::promise<bool> op_ended;
  auto watch = [&](const RuntimeContext&, Request, OperationContext& call,
                   ServerSink<Reply>& sink) -> asio::awaitable<Status> {
    co_await sink.write(reply_with("hello"));
    watching.set_value();
    try {
      // A cancellation thrown by the wait is swallowed, so op_ended is set either way.
      co_await call.done.wait();
    } catch (const std::system_error&) {
    }
    op_ended.set_value(true);
    co_return Status::OK;
  };
  serve({server_stream<Request, Reply>(kService, "Watch", watch),
         unary<Request, Reply>(kService, "Ping",
                               [](const RuntimeContext&, Request,
                                  OperationContext&) -> asio::awaitable<Outcome<Reply>> {
                                 co_return reply_with("pong");
                               })});
  RawCall call(channel_, path("Watch"));
  call.write(request_bytes(""));
  call.writes_done();
  std::string item;
  ASSERT_TRUE(call.read(item));
  auto started = watching.get_future();
  await_signal(started);

  // Ends every open streaming call with UNAVAILABLE and refuses new ones, while unary calls are
  // still served.
  router_->end_streaming_calls();
  // Drains any items still in flight before reading the final status.
  while (call.read(item)) {
  }
  const grpc::Status status = call.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "server is shutting down");
  auto ended = op_ended.get_future();
  EXPECT_TRUE(await_signal(ended));

  auto refused = raw_call(channel_, path("Watch"), {request_bytes("")});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  auto unary_call = raw_call(channel_, path("Ping"), {request_bytes("")});
  EXPECT_TRUE(unary_call.status.ok());
}

// The drain signal that lets shutdown close the connections: only once the last call is done.
TEST_F(CallAdapterTest, CallsAreOverOnlyWhenTheLastCallInProgressIsDone) {
  // Used as a latch: the operation waits on it until the test cancels it.
  sync::ShutdownToken release;
  std::promise<void> running;
  serve({unary<Request, Reply>(
      kService, "Slow",
      [&](const RuntimeContext&, Request, OperationContext&) -> asio::awaitable<Outcome<Reply>> {
        running.set_value();
        co_await release.wait();
        co_return reply_with("done");
      })});
  auto answered =
      std::async(std::launch::async, [&] { return raw_call(channel_, path("Slow"), {""}); });
  auto started = running.get_future();
  await_signal(started);

  // Ending the streaming calls leaves the running unary call alone, so calls_over must stay
  // uncancelled until that call is done.
  router_->end_streaming_calls();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(router_->calls_over().is_cancelled());
  release.cancel();
  EXPECT_TRUE(answered.get().status.ok());
  // Polls for up to 10 s (1000 × 10 ms) for the drain signal after the last call has answered.
  for (int i = 0; i < 1000 && !router_->calls_over().is_cancelled(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(router_->calls_over().is_cancelled());
}

TEST_F(CallAdapterTest, StrayExceptionOfAStreamingOperationIsInternal) {
  serve({server_stream<Request, Reply>(kService, "Fail",
                                       [](const RuntimeContext&, Request, OperationContext&,
                                          ServerSink<Reply>& sink) -> asio::awaitable<Status> {
                                         co_await sink.write(reply_with("one"));
                                         // Throws after one item: the item still reaches the
                                         // client, then the call ends with INTERNAL without the
                                         // exception's text.
                                         throw std::runtime_error("boom");
                                       })});
  auto reply = raw_call(channel_, path("Fail"), {request_bytes("")});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(), "internal error");
  EXPECT_EQ(reply.messages.size(), 1u);
}

// An operation may compute for long before its first wait, holding its worker. Calls that reach
// the pool together with it must not wait for that while another worker is idle. Both workers are
// held while the calls arrive, so that they are queued together behind the computing one.
TEST_F(CallAdapterTest, CallsQueuedBehindAComputingCallStartOnAnIdleWorker) {
  constexpr int kQuick = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int quick_done = 0;
  // Compute blocks its worker thread, not the coroutine, for up to 5 s until all four quick calls
  // have run. "saw them" proves that they ran on the other worker in the meantime.
  serve({unary<Request, Reply>(kService, "Compute",
                               [&](const RuntimeContext&, Request,
                                   OperationContext&) -> asio::awaitable<Outcome<Reply>> {
                                 bool saw_them = false;
                                 {
                                   std::unique_lock lock(mutex);
                                   saw_them = changed.wait_for(
                                       lock, 5s, [&] { return quick_done == kQuick; });
                                 }
                                 co_return reply_with(saw_them ? "saw them" : "alone");
                               }),
         unary<Request, Reply>(kService, "Quick",
                               [&](const RuntimeContext&, Request,
                                   OperationContext&) -> asio::awaitable<Outcome<Reply>> {
                                 {
                                   std::lock_guard lock(mutex);
                                   ++quick_done;
                                 }
                                 changed.notify_all();
                                 co_return reply_with("quick");
                               })});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  // Posts two handlers that occupy both io_ workers until released; `held` counts how many have
  // started.
  for (int i = 0; i < 2; ++i) {
    asio::post(io_, [&held, released] {
      ++held;
      released.wait();
    });
  }
  while (held < 2) std::this_thread::sleep_for(1ms);

  auto compute =
      std::async(std::launch::async, [&] { return raw_call(channel_, path("Compute"), {""}); });
  // Gives Compute 100 ms to reach the pool before the quick calls.
  std::this_thread::sleep_for(100ms);
  std::vector<std::future<quor::testing::RawReply>> quick;
  for (int i = 0; i < kQuick; ++i) {
    quick.push_back(
        std::async(std::launch::async, [&] { return raw_call(channel_, path("Quick"), {""}); }));
  }
  // 200 ms for every call to queue behind the held workers, so they are queued together when
  // released.
  std::this_thread::sleep_for(200ms);
  release.set_value();

  const auto computed = compute.get();
  ASSERT_TRUE(computed.status.ok()) << computed.status.error_message();
  ASSERT_EQ(computed.messages.size(), 1u);
  EXPECT_EQ(reply_text(computed.messages[0]), "saw them");
  for (auto& call : quick) EXPECT_TRUE(call.get().status.ok());
}

}  // namespace
}  // namespace quor::runtime::rpc
