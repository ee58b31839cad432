// Error values that cross every layer: a message worded exactly as the user sees it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qmx {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

inline Status Ok() { return {}; }

}  // namespace qmx
