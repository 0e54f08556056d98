// Failures are values, and every fallible call reads the same way: ok() is
// true on success, error() holds the one-line message otherwise. Neither
// converts to bool, so a result cannot be read the wrong way round, and
// neither may be dropped unread.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quillmere {

class [[nodiscard]] Status {
 public:
  Status() = default;                                                           // success
  Status(std::string message) : failed_(true), message_(std::move(message)) {}  // NOLINT
  Status(const char* message) : Status(std::string(message)) {}                 // NOLINT

  bool ok() const { return !failed_; }
  const std::string& error() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  static Result failure(std::string message) { return Result(Failure{std::move(message)}); }

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }
  // The failure alone, for a caller that passes it on.
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  struct Failure {
    std::string message;
  };
  explicit Result(Failure f) : v_(std::in_place_index<1>, std::move(f.message)) {}
  std::variant<T, std::string> v_;
};

}  // namespace quillmere
