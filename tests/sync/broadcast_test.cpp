
#include "runtime/sync/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "sync/pool.h"

namespace quor::runtime::sync {

void PrintTo(const Lagged& lagged, std::ostream* os) { *os << "Lagged{" << lagged.count << "}"; }
void PrintTo(const Closed&, std::ostream* os) { *os << "Closed"; }

namespace {

using testing::Pool;
using Result = BroadcastResult<int>;
using Receiver = Broadcast<int>::Receiver;

// Everything try_recv yields now, up to and including Closed.
std::vector<Result> read_available(Receiver& rx) {
  std::vector<Result> out;
  while (auto result = rx.try_recv()) {
    out.push_back(*result);
    if (std::holds_alternative<Closed>(*result)) break;
  }
  return out;
}

asio::awaitable<Result> recv_one(Receiver& rx) { co_return co_await rx.recv(); }

asio::awaitable<std::vector<int>> recv_items(Receiver& rx, std::size_t count) {
  std::vector<int> items;
  while (items.size() < count) items.push_back(std::get<int>(co_await rx.recv()));
  co_return items;
}

TEST(Broadcast, SubscribersSeeOnlyLaterItemsInOrder) {
  Broadcast<int> channel(8);
  EXPECT_EQ(channel.send(0), 0u);  // nobody subscribed: dropped

  auto a = channel.subscribe();
  EXPECT_EQ(channel.send(1), 1u);
  auto b = channel.subscribe();
  EXPECT_EQ(channel.send(2), 2u);
  EXPECT_EQ(channel.send(3), 2u);

  EXPECT_EQ(read_available(a), (std::vector<Result>{1, 2, 3}));
  EXPECT_EQ(read_available(b), (std::vector<Result>{2, 3}));
  EXPECT_EQ(a.try_recv(), std::nullopt);
}

TEST(Broadcast, OverflowReportsTheExactLagAndResumesAtTheOldestRetainedItem) {
  Broadcast<int> channel(4);
  auto fresh = channel.subscribe();
  auto partly_read = channel.subscribe();
  for (int i = 0; i < 3; ++i) channel.send(i);
  EXPECT_EQ(read_available(partly_read), (std::vector<Result>{0, 1, 2}));
  for (int i = 3; i < 10; ++i) channel.send(i);

  // Ten sent into four slots: 6..9 retained.
  EXPECT_EQ(read_available(fresh), (std::vector<Result>{Lagged{6}, 6, 7, 8, 9}));
  EXPECT_EQ(read_available(partly_read), (std::vector<Result>{Lagged{3}, 6, 7, 8, 9}));
}

TEST(Broadcast, DroppingAReceiverUnsubscribesAtOnce) {
  Pool pool;
  Broadcast<int> channel(4);
  std::optional<Receiver> kept(channel.subscribe());
  {
    auto dropped = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 2u);
  }
  EXPECT_EQ(channel.receiver_count(), 1u);
  EXPECT_EQ(channel.send(1), 1u);

  // A recv still waiting on the receiver ends when the receiver goes.
  std::optional<Receiver> waiting(channel.subscribe());
  auto strand = pool.make_strand();
  auto pending = pool.spawn(strand, recv_one(*waiting));
  pool.settle(strand);
  EXPECT_FALSE(testing::is_done(pending));
  waiting.reset();
  try {
    testing::await_result(pending);
    ADD_FAILURE() << "recv on a dropped receiver completed normally";
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  kept.reset();
  EXPECT_EQ(channel.receiver_count(), 0u);
  EXPECT_EQ(channel.send(2), 0u);
}

// Receivers wait on the pool while two plain threads send: every receiver is woken for every
// item and all of them see one and the same order.
TEST(Broadcast, WaitingReceiversAreWokenBySendsFromOtherThreads) {
  Pool pool;
  constexpr int kSenders = 2;
  constexpr int kPerSender = 500;
  constexpr std::size_t kTotal = kSenders * kPerSender;
  Broadcast<int> channel(kTotal);

  std::vector<Receiver> receivers;
  for (int i = 0; i < 6; ++i) receivers.push_back(channel.subscribe());
  std::vector<std::future<std::vector<int>>> results;
  for (auto& rx : receivers) results.push_back(pool.spawn(recv_items(rx, kTotal)));

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&channel, s] {
      for (int i = 0; i < kPerSender; ++i) channel.send(s * kPerSender + i);
    });
  }
  for (auto& sender : senders) sender.join();

  const std::vector<int> first = testing::await_result(results[0]);
  ASSERT_EQ(first.size(), kTotal);
  std::vector<int> last_of(kSenders, -1);
  for (int item : first) {
    EXPECT_GT(item, last_of[item / kPerSender]);  // each sender's items in its order
    last_of[item / kPerSender] = item;
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(testing::await_result(results[i]), first) << "receiver " << i;
  }
}

// Items whose release the tests can see: the channel holds the only strong references, the test
// keeps weak ones.
class Tracked {
 public:
  using Item = std::shared_ptr<int>;
  using Channel = Broadcast<Item>;

  void send(Channel& channel, int value) {
    Item item = std::make_shared<int>(value);
    sent_.push_back(item);
    channel.send(std::move(item));
  }
  bool held(int value) const { return !sent_.at(static_cast<std::size_t>(value)).expired(); }
  std::vector<int> held_values() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      if (!sent_[i].expired()) out.push_back(static_cast<int>(i));
    }
    return out;
  }

 private:
  std::vector<std::weak_ptr<int>> sent_;
};

// The next result of `rx`, keeping no reference to the item: its value, or -1 for Lagged{n} as
// -1 - n, or nothing.
std::optional<long> take(Tracked::Channel::Receiver& rx) {
  auto result = rx.try_recv();
  if (!result) return std::nullopt;
  if (auto* lagged = std::get_if<Lagged>(&*result)) return -1 - static_cast<long>(lagged->count);
  return *std::get<Tracked::Item>(*result);
}

TEST(Broadcast, AnItemIsLetGoOnceEveryReceiverSubscribedAtItsSendTookIt) {
  Tracked tracked;
  Tracked::Channel channel(8);
  auto a = channel.subscribe();
  auto b = channel.subscribe();
  tracked.send(channel, 0);
  auto late = channel.subscribe();  // never reads item 0, so it does not keep it
  tracked.send(channel, 1);

  EXPECT_EQ(take(a), 0);
  EXPECT_TRUE(tracked.held(0));  // b has yet to take it
  EXPECT_EQ(take(b), 0);
  EXPECT_EQ(tracked.held_values(), (std::vector<int>{1}));

  EXPECT_EQ(take(a), 1);
  EXPECT_EQ(take(b), 1);
  EXPECT_TRUE(tracked.held(1));  // the late receiver has not
  EXPECT_EQ(take(late), 1);
  EXPECT_EQ(tracked.held_values(), (std::vector<int>{}));
  EXPECT_EQ(take(late), std::nullopt);
}

// A receiver that falls behind keeps only what the ring still covers, still learns exactly what
// it lost, and lets go of the rest when it reads it or leaves.
TEST(Broadcast, ALaggingReceiverHoldsOnlyWhatTheRingCovers) {
  Tracked tracked;
  Tracked::Channel channel(4);
  auto fast = channel.subscribe();
  std::optional<Tracked::Channel::Receiver> slow(channel.subscribe());
  for (int i = 0; i < 7; ++i) {
    tracked.send(channel, i);
    EXPECT_EQ(take(fast), i);
  }
  EXPECT_EQ(tracked.held_values(), (std::vector<int>{3, 4, 5, 6}));

  EXPECT_EQ(take(*slow), -1 - 3);  // Lagged{3}
  EXPECT_EQ(tracked.held_values(), (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(take(*slow), 3);
  EXPECT_EQ(take(*slow), 4);
  EXPECT_EQ(tracked.held_values(), (std::vector<int>{5, 6}));

  slow.reset();
  EXPECT_EQ(tracked.held_values(), (std::vector<int>{}));
  // The one left goes on as before.
  tracked.send(channel, 7);
  EXPECT_EQ(take(fast), 7);
  EXPECT_EQ(tracked.held_values(), (std::vector<int>{}));
}

// Receivers already waiting take a new item straight away: a channel whose receivers keep up
// holds nothing between sends, however much room its ring has.
TEST(Broadcast, AnItemHandedToWaitingReceiversIsNotKeptByTheRing) {
  Pool pool;
  Tracked tracked;
  Tracked::Channel channel(64);
  auto first = channel.subscribe();
  auto second = channel.subscribe();
  auto strand = pool.make_strand();
  auto read_one = [](Tracked::Channel::Receiver& rx) -> asio::awaitable<int> {
    co_return *std::get<Tracked::Item>(co_await rx.recv());
  };
  for (int i = 0; i < 3; ++i) {
    auto one = pool.spawn(strand, read_one(first));
    auto two = pool.spawn(strand, read_one(second));
    pool.settle(strand);
    ASSERT_FALSE(testing::is_done(one));
    tracked.send(channel, i);
    EXPECT_EQ(testing::await_result(one), i);
    EXPECT_EQ(testing::await_result(two), i);
    pool.settle(strand);
    EXPECT_EQ(tracked.held_values(), (std::vector<int>{})) << "after send " << i;
  }
}

// Senders on plain threads, receivers on the pool, one of them leaving half way: once all are
// done, nothing sent is still held.
TEST(Broadcast, ConcurrentSendsReadsAndLeavesLeaveNothingHeld) {
  constexpr int kPerSender = 400;
  constexpr int kTotal = 2 * kPerSender;
  Tracked tracked[2];  // one per sender
  Tracked::Channel channel(kTotal);
  {
    Pool pool;
    auto read_then_leave = [](Tracked::Channel::Receiver rx, int count) -> asio::awaitable<int> {
      int read = 0;
      while (read < count) {
        if (std::holds_alternative<Tracked::Item>(co_await rx.recv())) ++read;
      }
      co_return read;
    };
    std::vector<std::future<int>> readers;
    for (int count : {kTotal, kTotal, kTotal / 2, kTotal}) {
      readers.push_back(pool.spawn(read_then_leave(channel.subscribe(), count)));
    }
    std::vector<std::thread> senders;
    for (Tracked& mine : tracked) {
      senders.emplace_back([&channel, &mine] {
        for (int i = 0; i < kPerSender; ++i) mine.send(channel, i);
      });
    }
    for (auto& sender : senders) sender.join();
    for (auto& reader : readers) testing::await_result(reader);
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
  for (const Tracked& mine : tracked) EXPECT_EQ(mine.held_values(), (std::vector<int>{}));
}

TEST(Broadcast, ClosingDeliversWhatIsRetainedThenClosed) {
  Pool pool;
  std::optional<Broadcast<int>> channel(std::in_place, 4);
  auto reader = channel->subscribe();
  channel->send(1);
  auto waiter = channel->subscribe();
  auto strand = pool.make_strand();
  auto pending = pool.spawn(strand, recv_one(waiter));
  pool.settle(strand);
  EXPECT_FALSE(testing::is_done(pending));

  channel->close();
  EXPECT_EQ(testing::await_result(pending), Result(Closed{}));
  EXPECT_EQ(channel->send(2), 0u);
  EXPECT_EQ(read_available(reader), (std::vector<Result>{1, Closed{}}));

  // Destroying the channel closes it too.
  std::optional<Receiver> late;
  {
    Broadcast<int> temporary(2);
    late.emplace(temporary.subscribe());
    temporary.send(5);
  }
  EXPECT_EQ(read_available(*late), (std::vector<Result>{5, Closed{}}));
}

}  // namespace
}  // namespace quor::runtime::sync
