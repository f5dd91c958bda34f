/*
 * Exercises the process-wide stream registry. Streams are filed under handles from one counter
 * shared by all sessions, looked up, and removed one at a time or per session, and each removal
 * calls the entry's abort_pump. reserve_stream_slot counts a slot against a session's limit before
 * its stream exists; fill files the stream later unless the session was closed in the meantime,
 * and dropping an unfilled reservation gives the slot back. Each test uses its own session ids
 * because the registry outlives individual tests, and PoisonMutex and BoundedChannel are tested
 * alongside.
 */
#include "common/stream_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quor::bridge {
namespace {

using namespace std::chrono_literals;

// Builds an entry for the session with a 64-item receiver; when aborted is given, abort_pump
// increments it so tests can count aborts.
std::shared_ptr<StreamEntry> entry_for(SessionHandle session, int* aborted = nullptr) {
  auto entry = std::make_shared<StreamEntry>();
  entry->session_handle = session;
  entry->receiver = std::make_shared<ItemChannel>(64);
  if (aborted != nullptr) entry->abort_pump = [aborted] { ++*aborted; };
  return entry;
}

// Registers for a session that stays open.
StreamHandle register_stream(std::shared_ptr<StreamEntry> entry) {
  // False means the session is not closed, and the flag is static so every call sees the same
  // object.
  static const std::atomic<bool> open_session{false};
  // The call is qualified because this one-argument wrapper hides the namespace's two-argument
  // register_stream from unqualified lookup.
  return quor::bridge::register_stream(std::move(entry), open_session).value();
}

// Handles come from a shared counter, so any other registration between these two calls would
// break the +1; the streams are removed afterwards.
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
  // remove_stream reports whether the handle was present, true once and false after that, and the
  // pump is aborted only on the first removal.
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
  // All three streams of session 9004 are aborted and forgotten, while the stream of 9005 stays.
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

  // The clone is a second holder of the request sender. Taking the sender succeeds once and then
  // reports false, and the receiving side ends only when the clone is dropped as well.
  auto clone = clone_stream_sender(*entry);
  ASSERT_TRUE(clone.ok() && clone.value().has_value());
  EXPECT_TRUE(take_stream_sender(*entry).value());
  EXPECT_FALSE(take_stream_sender(*entry).value());
  // The clone still holds the request side open until it is dropped.
  EXPECT_FALSE(requests->receive(1ms).ended);
  clone.value().reset();
  EXPECT_TRUE(requests->receive(1ms).ended);

  // An entry without a request sender has nothing to take.
  EXPECT_FALSE(take_stream_sender(*entry_for(9006)).value());
}

// With a limit of 16, the 14 filed streams and two reservations reach it, so the third reservation
// returns ok but empty. A reserved handle cannot be looked up until fill.
TEST(StreamRegistry, TheLimitCountsSlotsReservedBeforeTheirCallsOpen) {
  std::vector<StreamHandle> handles;
  for (int i = 0; i < 14; ++i) handles.push_back(register_stream(entry_for(9007)));
  auto fifteenth = reserve_stream_slot(9007, 16);
  auto sixteenth = reserve_stream_slot(9007, 16);
  ASSERT_TRUE(fifteenth.ok() && fifteenth.value().has_value());
  ASSERT_TRUE(sixteenth.ok() && sixteenth.value().has_value());
  // Both slots are held while their calls open: a third open is refused before any call.
  auto refused = reserve_stream_slot(9007, 16);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().has_value());
  EXPECT_FALSE(stream_for_handle(fifteenth.value()->handle()).ok());

  // The temporary false flag means the session is open, so fill files the entry under the reserved
  // handle.
  ASSERT_TRUE(fifteenth.value()->fill(entry_for(9007), std::atomic<bool>{false}));
  EXPECT_TRUE(stream_for_handle(fifteenth.value()->handle()).ok());
  // A slot whose call failed to open is given back.
  sixteenth.value().reset();
  auto again = reserve_stream_slot(9007, 16);
  ASSERT_TRUE(again.ok() && again.value().has_value());

  // Closing the session while a call opens withdraws its slot: the late stream is not filed.
  close_session_streams(9007);
  EXPECT_FALSE(again.value()->fill(entry_for(9007), std::atomic<bool>{false}));
  EXPECT_FALSE(stream_for_handle(again.value()->handle()).ok());
  EXPECT_FALSE(stream_for_handle(fifteenth.value()->handle()).ok());
}

// A session is marked closed before its streams are swept; a stream filed after the sweep finds
// the mark and is refused, its handle consumed and its slot given back.
TEST(StreamRegistry, AStreamOfAClosedSessionIsNotFiled) {
  const std::atomic<bool> closed{true};
  const StreamHandle before = register_stream(entry_for(9008));
  // The refused registration still uses up handle before+1, so the next successful one gets
  // before+2.
  EXPECT_FALSE(quor::bridge::register_stream(entry_for(9008), closed).has_value());
  EXPECT_FALSE(stream_for_handle(before + 1).ok());
  EXPECT_EQ(register_stream(entry_for(9009)), before + 2);

  std::vector<StreamReservation> slots;
  for (int i = 0; i < 2; ++i)
    slots.push_back(std::move(reserve_stream_slot(9010, 2).value().value()));
  // A refused fill releases its slot, so with a limit of 2 a third reservation succeeds.
  EXPECT_FALSE(slots[0].fill(entry_for(9010), closed));
  EXPECT_FALSE(stream_for_handle(slots[0].handle()).ok());
  // The refused slot no longer counts against the session.
  auto third = reserve_stream_slot(9010, 2);
  EXPECT_TRUE(third.ok() && third.value().has_value());

  remove_stream(before);
  remove_stream(before + 2);
}

// lock() returns a guard that converts to bool. Once a holder exits by exception, that lock and
// every later one report false.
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

// With capacity 1, an empty receive times out with no item and without ending, and a send into the
// full channel times out. After close, queued items are still delivered before receive reports
// ended.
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
