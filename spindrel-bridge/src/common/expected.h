#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quor::bridge {

// A value or the error text that replaces it: the bridge reports failures as texts.
template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  static Expected failure(std::string text) { return Expected(std::move(text), 0); }

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  std::string& error() { return std::get<1>(state_); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  Expected(std::string text, int) : state_(std::in_place_index<1>, std::move(text)) {}
  std::variant<T, std::string> state_;
};

}  // namespace quor::bridge
