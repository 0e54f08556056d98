// Reading a Status in a test: whether it succeeded, with its message printed
// when it did not, and its failure message compared as a value.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/result.h"

namespace quillmere::testing {

inline ::testing::AssertionResult succeeded(const Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << status.error();
}

// nullopt when it succeeded.
inline std::optional<std::string> failure(const Status& status) {
  if (status.ok()) return std::nullopt;
  return status.error();
}

}  // namespace quillmere::testing
