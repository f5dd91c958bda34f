// A governed run whose caller is cancelled mid-run: the child is stopped and the invocation
// record does not stay running.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "execution/execution_fixture.h"
#include "services/execution/interop_execution.h"
#include "services/invocation/invocation_state.h"

namespace quor::testing {
namespace {

class CancelledRunTest : public ExecutionTest {
 protected:
  // The state of the one invocation record, once there is one.
  std::optional<std::int32_t> record_state() {
    std::optional<std::int32_t> state;
    // for_each_read visits every record, so with several records the last one visited would win;
    // this test makes only one, and an empty table leaves the result empty.
    st().invocation->invocations.for_each_read(
        [&state](const std::string&, const runtime::InvocationRecord& r) { state = r.state; });
    return state;
  }
};

TEST_F(CancelledRunTest, TheRecordEndsCancelled) {
  TempDir dir;
  const std::string pid_file = dir.file("child.pid");
  // The shell writes its own pid and then execs, so the file names the sleep process itself, which
  // the cancel must stop.
  bind_command(st(), "cam", "sh -c 'echo $$ > " + pid_file + "; exec sleep 30'");

  asio::io_context io;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, runtime::execution::execute_interop_call(ctx(), "n1", "cam", "fn", "{}"),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](auto...) { ended = true; }));
  std::thread runner([&io] { io.run(); });
  // Waits up to 500 rounds of 10 ms for both the record and the pid file, so the cancel reaches a
  // child that is already running.
  for (int i = 0; i < 500 && !(record_state() && std::ifstream(pid_file).good()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(record_state(), runtime::kInvocationRunning);
  // The signal is emitted on the io_context's own thread, where the coroutine runs; join then
  // returns once run has no work left.
  asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  runner.join();

  EXPECT_TRUE(ended);
  st().invocation->invocations.for_each_read(
      [](const std::string&, const runtime::InvocationRecord& r) {
        EXPECT_EQ(r.state, runtime::kInvocationCancelled);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code(), "QUOR_CANCELLED");
        EXPECT_EQ(r.completed_at_unix_ms, kExecNow);
      });
  EXPECT_TRUE(process_in_file_gone_soon(pid_file));
}

}  // namespace
}  // namespace quor::testing
