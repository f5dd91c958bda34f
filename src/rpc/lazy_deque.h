#pragma once
// A queue that allocates nothing until its first element: most calls are unary and never queue a
// frame, while an empty std::deque already holds a map and a node.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace quor::runtime::rpc {

template <typename T>
class LazyDeque {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  // Not empty.
  T& front() { return items_->front(); }
  void pop_front() { items_->pop_front(); }
  void push_back(T item) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->push_back(std::move(item));
  }
  // Keeps the storage for the elements that follow.
  void clear() {
    if (items_) items_->clear();
  }

 private:
  std::unique_ptr<std::deque<T>> items_;
};

}  // namespace quor::runtime::rpc
