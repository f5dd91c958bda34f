#include "common/stream_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quor::bridge {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<StreamEntry> entry_for(SessionHandle session, int* aborted = nullptr) {
  auto entry = std::make_shared<StreamEntry>();
  entry->session_handle = session;
  entry->receiver = std::make_shared<ItemChannel>(64);
  if (aborted != nullptr) entry->abort_pump = [aborted] { ++*aborted; };
  return entry;
}

TEST(StreamRegistry, HandlesAreConsecutiveAcrossSessions) {
  StreamHandle first = register_stream(entry_for(9001));
  StreamHandle second = register_stream(entry_for(9002));
  EXPECT_EQ(second, first + 1);
  remove_stream(first);
  remove_stream(second);
}

TEST(StreamRegistry, RemovalAbortsThePumpOnceAndForgetsTheHandle) {
  int aborted = 0;
  StreamHandle handle = register_stream(entry_for(9003, &aborted));
  ASSERT_TRUE(stream_for_handle(handle).ok());
  EXPECT_TRUE(remove_stream(handle).value());
  EXPECT_FALSE(remove_stream(handle).value());
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(stream_for_handle(handle).error(),
            "stream handle not found: " + std::to_string(handle));
}

TEST(StreamRegistry, ClosingASessionRemovesOnlyItsStreams) {
  int aborted = 0;
  std::vector<StreamHandle> closed_session;
  for (int i = 0; i < 3; ++i) closed_session.push_back(register_stream(entry_for(9004, &aborted)));
  StreamHandle other = register_stream(entry_for(9005));
  close_session_streams(9004);
  for (StreamHandle handle : closed_session) EXPECT_FALSE(stream_for_handle(handle).ok());
  EXPECT_EQ(aborted, 3);
  EXPECT_TRUE(stream_for_handle(other).ok());
  remove_stream(other);
}

TEST(StreamRegistry, TakingTheRequestSenderClosesTheRequestSide) {
  auto requests = std::make_shared<BoundedChannel<std::string>>(4);
  auto entry = entry_for(9006);
  entry->request_sender = std::make_shared<ChannelSender<std::string>>(requests);

  auto clone = clone_stream_sender(*entry);
  ASSERT_TRUE(clone.ok() && clone.value().has_value());
  EXPECT_TRUE(take_stream_sender(*entry).value());
  EXPECT_FALSE(take_stream_sender(*entry).value());
  // The clone still holds the request side open until it is dropped.
  EXPECT_FALSE(requests->receive(1ms).ended);
  clone.value().reset();
  EXPECT_TRUE(requests->receive(1ms).ended);

  EXPECT_FALSE(take_stream_sender(*entry_for(9006)).value());
}

TEST(StreamRegistry, PerSessionLimitRefusesWithoutTakingASlot) {
  std::vector<StreamHandle> handles;
  for (int i = 0; i < 15; ++i) handles.push_back(register_stream(entry_for(9007)));
  auto sixteenth = register_stream_within_limit(entry_for(9007), 16);
  ASSERT_TRUE(sixteenth.ok() && sixteenth.value().has_value());
  handles.push_back(*sixteenth.value());
  auto refused = register_stream_within_limit(entry_for(9007), 16);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().has_value());
  StreamHandle next = register_stream(entry_for(9008));
  EXPECT_EQ(next, handles.back() + 1);
  close_session_streams(9007);
  remove_stream(next);
}

TEST(PoisonMutex, AFaultWhileHeldRefusesLaterHolders) {
  PoisonMutex mutex;
  { EXPECT_TRUE(static_cast<bool>(mutex.lock())); }
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        throw std::runtime_error("fault");
      },
      std::runtime_error);
  EXPECT_FALSE(static_cast<bool>(mutex.lock()));
}

TEST(BoundedChannel, ReceiveTimesOutThenDrainsBeforeEnding) {
  BoundedChannel<int> channel(1);
  EXPECT_FALSE(channel.receive(1ms).item.has_value());
  EXPECT_EQ(channel.send(1, 1ms), BoundedChannel<int>::SendResult::sent);
  EXPECT_EQ(channel.send(2, 1ms), BoundedChannel<int>::SendResult::timed_out);
  channel.close();
  EXPECT_EQ(channel.receive(1ms).item, 1);
  EXPECT_TRUE(channel.receive(1ms).ended);
}

}  // namespace
}  // namespace quor::bridge
