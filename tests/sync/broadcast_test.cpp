
#include "runtime/sync/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Followers come and go while senders keep the channel for the life of the process: what the
// ring held must not outlive the last receiver that could read it.
TEST(Broadcast, TheLastReceiverLeavingReleasesTheHeldItems) {
  using Item = std::shared_ptr<int>;
  Broadcast<Item> channel(4);
  std::vector<std::weak_ptr<int>> sent;
  auto send = [&](int value) {
    Item item = std::make_shared<int>(value);
    sent.push_back(item);
    channel.send(std::move(item));
  };
  auto all_released = [&] {
    return std::all_of(sent.begin(), sent.end(), [](const auto& w) { return w.expired(); });
  };

  std::optional<Broadcast<Item>::Receiver> first(channel.subscribe());
  std::optional<Broadcast<Item>::Receiver> second(channel.subscribe());
  for (int i = 0; i < 6; ++i) send(i);  // wraps the ring
  second.reset();
  EXPECT_FALSE(all_released());  // the first receiver may still read them
  first.reset();
  EXPECT_TRUE(all_released());

  // A later receiver sees only what is sent after it, as before.
  auto later = channel.subscribe();
  send(7);
  auto received = later.try_recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*std::get<Item>(*received), 7);
  EXPECT_FALSE(later.try_recv().has_value());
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
