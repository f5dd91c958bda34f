#pragma once
// The executor under each call's strand. It forwards everything to the runtime pool, except
// that the one dispatch made inside an `InlineStart` scope runs at once on the calling thread.
// A call whose request has just been read starts its operation that way on gRPC's reaction
// thread: an operation that never waits then answers without any thread hand-off, and one that
// does wait resumes on the runtime pool as usual. The strand keeps its guarantee either way,
// since the inline run only happens while the strand is idle and holds it for the duration.

#include <asio.hpp>
#include <utility>

namespace quor::runtime::rpc {

class InlineStartExecutor {
 public:
  explicit InlineStartExecutor(asio::any_io_executor inner, bool never_blocking = false)
      : inner_(std::move(inner)), never_blocking_(never_blocking) {}

  // Lets the next possibly-blocking execute on this thread run inline, until the scope ends.
  class InlineStart {
   public:
    InlineStart() { allowed() = true; }
    ~InlineStart() { allowed() = false; }
    InlineStart(const InlineStart&) = delete;
    InlineStart& operator=(const InlineStart&) = delete;
  };

  template <typename F>
  void execute(F&& f) const {
    if (!never_blocking_ && allowed()) {
      allowed() = false;
      std::forward<F>(f)();
      return;
    }
    asio::execution::execute(inner_, std::forward<F>(f));
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_blocking_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                           : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  InlineStartExecutor require(asio::execution::blocking_t::never_t) const {
    return InlineStartExecutor(asio::require(inner_, asio::execution::blocking.never), true);
  }
  InlineStartExecutor require(asio::execution::blocking_t::possibly_t) const {
    return InlineStartExecutor(asio::prefer(inner_, asio::execution::blocking.possibly), false);
  }
  InlineStartExecutor require(asio::execution::outstanding_work_t::tracked_t) const {
    return InlineStartExecutor(asio::prefer(inner_, asio::execution::outstanding_work.tracked),
                               never_blocking_);
  }
  InlineStartExecutor require(asio::execution::outstanding_work_t::untracked_t) const {
    return InlineStartExecutor(asio::prefer(inner_, asio::execution::outstanding_work.untracked),
                               never_blocking_);
  }
  InlineStartExecutor require(asio::execution::relationship_t::fork_t) const {
    return InlineStartExecutor(asio::prefer(inner_, asio::execution::relationship.fork),
                               never_blocking_);
  }
  InlineStartExecutor require(asio::execution::relationship_t::continuation_t) const {
    return InlineStartExecutor(asio::prefer(inner_, asio::execution::relationship.continuation),
                               never_blocking_);
  }

  friend bool operator==(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.never_blocking_ == b.never_blocking_;
  }
  friend bool operator!=(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  static bool& allowed() {
    thread_local bool value = false;
    return value;
  }

  asio::any_io_executor inner_;
  bool never_blocking_;
};

}  // namespace quor::runtime::rpc
