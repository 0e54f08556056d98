// Failures are values. Status is empty on success and holds the one-line
// message otherwise; Result<T> holds either a value or that message.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmere {

using Status = std::optional<std::string>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  static Result failure(std::string message) { return Result(Failure{std::move(message)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  struct Failure {
    std::string message;
  };
  explicit Result(Failure f) : v_(std::in_place_index<1>, std::move(f.message)) {}
  std::variant<T, std::string> v_;
};

}  // namespace quillmere
