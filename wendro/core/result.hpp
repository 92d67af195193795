#pragma once
// Errors are values: a chain of messages, outermost first.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace wendro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds an outer message; the current chain becomes its causes.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // Appends a root cause below the current chain.
  Error caused_by(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const;
  const std::string& root() const;

  // The messages joined by ": ", outermost first.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// Wraps a failed result's error in an outer message; passes success through.
template <typename T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) return tl::unexpected<Error>(std::move(result.error()).context(std::move(message)));
  return result;
}

// The system's text for an errno value, then " (os error N)".
std::string errno_text(int error_number);

}  // namespace wendro
