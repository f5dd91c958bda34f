#pragma once
// Machinery shared by the awaitable primitives: a suspended operation's completion handler
// behind a type-erased interface, a first-in first-out queue of such waiters, and the
// cancellation hook that takes a waiter out of its queue when its operation is cancelled.
//
// Rules every primitive follows with these pieces:
// - a waiter is pushed, found and removed only under the primitive's own mutex;
// - `complete` is called after that mutex is released, and only posts: a handler never runs
//   inside the call that woke it;
// - the cancellation hook holds a weak reference to the primitive's state and the waiter's id,
//   so a hook that fires late (after the waiter was woken, or after the primitive is gone)
//   does nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace quor::runtime::sync::detail {

// A suspended operation whose completion signature is void(std::error_code, Values...).
template <typename... Values>
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Posts the result to the handler's executor. Called at most once.
  virtual void complete(std::error_code ec, Values... values) = 0;

  // Completes with operation_aborted and default values.
  void abort() { complete(asio::error::operation_aborted, Values{}...); }
};

template <typename Handler, typename... Values>
class HandlerWaiter final : public Waiter<Values...> {
 public:
  explicit HandlerWaiter(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(std::error_code ec, Values... values) override {
    asio::post(work_,
               [handler = std::move(handler_), ec, ... values = std::move(values)]() mutable {
                 std::move(handler)(ec, std::move(values)...);
               });
  }

 private:
  // Holding a tracked executor keeps the handler's context from running out of work while the
  // operation is suspended here.
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(),
      asio::execution::outstanding_work.tracked))>;

  WorkExecutor work_;
  Handler handler_;
};

template <typename... Values, typename Handler>
std::unique_ptr<Waiter<Values...>> make_waiter(Handler&& handler) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>, Values...>>(
      std::forward<Handler>(handler));
}

struct NoExtra {};

// Waiters in arrival order. Ids only grow, so the ordered map is also the FIFO order, and a
// cancelled waiter is found by id without scanning.
template <typename W, typename Extra = NoExtra>
class WaiterQueue {
 public:
  struct Entry {
    std::unique_ptr<W> waiter;
    Extra extra;
  };

  WaiterQueue() = default;
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  // Waiters still queued when their primitive goes away end with operation_aborted.
  ~WaiterQueue() {
    for (auto& [id, entry] : entries_) entry.waiter->abort();
  }

  std::uint64_t push(std::unique_ptr<W> waiter, Extra extra = {}) {
    const std::uint64_t id = ++last_id_;
    entries_.emplace(id, Entry{std::move(waiter), std::move(extra)});
    return id;
  }

  std::optional<Entry> remove(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
  }

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  Entry& front() { return entries_.begin()->second; }

  Entry pop_front() {
    Entry entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    return entry;
  }

  // Moves every waiter out, oldest first. Ids keep growing, so a late cancellation hook of a
  // taken waiter can never match a newer one.
  std::vector<Entry> take_all() {
    std::vector<Entry> taken;
    taken.reserve(entries_.size());
    for (auto& [id, entry] : entries_) taken.push_back(std::move(entry));
    entries_.clear();
    return taken;
  }

  template <typename Fn>
  void for_each(Fn&& fn) {
    for (auto& [id, entry] : entries_) fn(entry);
  }

 private:
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t last_id_ = 0;
};

// Installed in an operation's cancellation slot; asks the primitive to drop waiter `id`.
template <typename State>
class CancelHook {
 public:
  CancelHook(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto state = state_.lock()) state->cancel_waiter(id_);
  }

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_;
};

// Call under the primitive's mutex, right after the waiter was queued, so that a cancellation
// arriving at once waits for that mutex and then finds the waiter.
template <typename State>
void hook_cancellation(asio::cancellation_slot& slot, std::weak_ptr<State> state,
                       std::uint64_t id) {
  if (slot.is_connected()) slot.template emplace<CancelHook<State>>(std::move(state), id);
}

}  // namespace quor::runtime::sync::detail
