/*
 * Tests BoundedChannel: try_send and try_recv never wait, send suspends a coroutine while the
 * channel is full, and recv_blocking blocks a plain thread. send_in_order returns a SendTicket
 * that fixes its place in line at the call and is awaited later. The tests cover move-only items,
 * arrival order of waiting producers, what close does to queued items and to waiters on both
 * sides, and per-producer order under contention.
 */
#include "runtime/sync/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sync/pool.h"

namespace quor::runtime::sync {
namespace {

using testing::Pool;

TEST(BoundedChannel, TrySendReportsFullAndClosedAndKeepsTheItem) {
  // Move-only items show whether try_send took the item: it is moved from only when the result is
  // sent.
  BoundedChannel<std::unique_ptr<int>> channel(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(channel.try_send(first), TrySendResult::sent);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(channel.try_send(second), TrySendResult::full);
  ASSERT_NE(second, nullptr);

  channel.close();
  EXPECT_EQ(channel.try_send(second), TrySendResult::closed);
  EXPECT_NE(second, nullptr);
  // Closing does not drop the item already queued.
  auto received = channel.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(**received, 1);
  EXPECT_EQ(channel.try_recv(), std::nullopt);
}

// Marks the send as finished on the producer's own strand, so that settling that strand makes
// the mark visible.
asio::awaitable<bool> send_and_mark(BoundedChannel<int>& channel, int item,
                                    std::atomic<bool>& finished) {
  // The result of send is false once the channel is closed, as the later tests check.
  const bool sent = co_await channel.send(item);
  finished = true;
  co_return sent;
}

// Producers queued on one strand in a known order; a blocking consumer thread lets them in one
// by one, in that order.
TEST(BoundedChannel, FullChannelSuspendsProducersUntilTheConsumerThreadDrains) {
  Pool pool;
  BoundedChannel<int> channel(2);
  auto strand = pool.make_strand();
  std::vector<std::atomic<bool>> finished(6);
  std::vector<std::future<bool>> producers;
  for (int i = 0; i < 6; ++i) {
    producers.push_back(pool.spawn(strand, send_and_mark(channel, i, finished[i])));
  }
  pool.settle(strand);

  // With capacity 2 the first two sends complete and the other four stay suspended.
  EXPECT_EQ(channel.size(), 2u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(finished[i].load(), i < 2) << i;

  std::vector<int> received;
  std::thread consumer([&] {
    // Each receive frees a slot for the next waiting producer, so receiving 0..5 shows producers
    // are let in by arrival order.
    for (int i = 0; i < 6; ++i) received.push_back(*channel.recv_blocking());
  });
  consumer.join();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& producer : producers) EXPECT_TRUE(testing::await_result(producer));
}

TEST(BoundedChannel, CloseWakesEveryoneAndKeepsWhatWasQueued) {
  Pool pool;
  BoundedChannel<int> channel(1);
  // Fills the only slot, so the next send must wait.
  ASSERT_TRUE(pool.run(channel.send(1)));
  auto strand = pool.make_strand();
  auto refused = pool.spawn(strand, channel.send(2));
  pool.settle(strand);
  EXPECT_FALSE(testing::is_done(refused));

  BoundedChannel<int> idle(1);
  // Starts at 0 rather than nullopt, so the check below proves recv_blocking returned nullopt.
  std::optional<int> idle_result = 0;
  std::thread blocked_consumer([&] { idle_result = idle.recv_blocking(); });

  channel.close();
  // Closing twice is tolerated.
  channel.close();
  idle.close();
  blocked_consumer.join();
  EXPECT_EQ(idle_result, std::nullopt);

  // The send suspended on the full channel completes with false at close.
  EXPECT_FALSE(testing::await_result(refused));
  EXPECT_EQ(channel.recv_blocking(), 1);  // queued before close: still delivered
  EXPECT_EQ(channel.recv_blocking(), std::nullopt);
  EXPECT_FALSE(pool.run(channel.send(3)));
}

// A ticket keeps its place from the call on: settled before anyone waits, or while someone
// waits, in line ahead of a plain send made later, and refused by close.
TEST(BoundedChannel, SendInOrderTakesItsPlaceAtTheCall) {
  Pool pool;
  BoundedChannel<int> channel(1);
  // With capacity 1, ticket 0 lands in the empty slot at once while tickets 1 and 2 wait.
  const SendTicket queued = channel.send_in_order(0);
  const SendTicket second = channel.send_in_order(1);
  const SendTicket third = channel.send_in_order(2);
  EXPECT_TRUE(queued.sent());
  EXPECT_FALSE(queued.waiting());
  EXPECT_TRUE(second.waiting());
  EXPECT_FALSE(second.sent());

  auto strand = pool.make_strand();
  // A plain send made after the tickets, so it queues behind them.
  auto later = pool.spawn(strand, channel.send(3));
  auto third_waits = pool.spawn(strand, third.wait());
  pool.settle(strand);
  EXPECT_FALSE(testing::is_done(third_waits));

  // Each receive frees the slot for the next in line: second, then third, then the plain send of
  // 3.
  EXPECT_EQ(channel.recv_blocking(), 0);
  EXPECT_TRUE(pool.run(second.wait()));
  EXPECT_EQ(channel.recv_blocking(), 1);
  EXPECT_TRUE(testing::await_result(third_waits));
  EXPECT_EQ(channel.recv_blocking(), 2);
  EXPECT_TRUE(testing::await_result(later));

  // The slot now holds 3, so this ticket waits and close refuses it.
  const SendTicket refused = channel.send_in_order(4);
  ASSERT_TRUE(refused.waiting());
  channel.close();
  EXPECT_FALSE(pool.run(refused.wait()));
  // After close a ticket is neither sent nor waiting, and waiting on it yields false.
  const SendTicket after_close = channel.send_in_order(5);
  EXPECT_FALSE(after_close.sent());
  EXPECT_FALSE(after_close.waiting());
  EXPECT_FALSE(pool.run(after_close.wait()));
  EXPECT_EQ(channel.recv_blocking(), 3);
  EXPECT_EQ(channel.recv_blocking(), std::nullopt);
}

asio::awaitable<void> produce(BoundedChannel<int>& channel, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    // Encodes the producer in the value: with count 500, producer 3's item 7 is 1507, and 1507 /
    // 500 gives back 3.
    const bool sent = co_await channel.send(producer * count + i);
    EXPECT_TRUE(sent);
  }
}

TEST(BoundedChannel, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  Pool pool;
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  BoundedChannel<int> channel(8);
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(pool.spawn(produce(channel, p, kEach)));

  std::vector<int> last(kProducers, -1);
  int received = 0;
  for (; received < kProducers * kEach; ++received) {
    const std::optional<int> item = channel.recv_blocking();
    ASSERT_TRUE(item);
    // Values from each producer must rise strictly, which rules out both reordering and
    // duplicates.
    ASSERT_GT(*item, last[*item / kEach]);
    last[*item / kEach] = *item;
  }
  for (auto& producer : producers) testing::await_result(producer);
  // All 4000 items were taken, so nothing extra is left.
  EXPECT_EQ(channel.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace quor::runtime::sync
