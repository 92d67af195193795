#pragma once
// Errors are values: a chain of messages, outermost first.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace wendro {

// A typed detail that one message of an error chain may carry, so that callers
// can tell kinds of failure apart (a cancelled call, a time-out) without
// reading texts. Details are immutable and shared between copies of an error.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // A copy with `rewrite` applied to every text the detail holds, for
  // scrubbing secrets; null when the detail holds no text (it is kept as is).
  virtual std::shared_ptr<const ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const {
    return nullptr;
  }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) {
    chain_.push_back(std::move(message));
    details_.emplace_back();
  }

  // Adds an outer message; the current chain becomes its causes.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    details_.insert(details_.begin(), nullptr);
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // Appends a root cause below the current chain.
  Error caused_by(std::string message) && {
    chain_.push_back(std::move(message));
    details_.emplace_back();
    return std::move(*this);
  }
  // Appends a whole error (its messages and details) below the current chain.
  Error caused_by(const Error& cause) && {
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    details_.insert(details_.end(), cause.details_.begin(), cause.details_.end());
    return std::move(*this);
  }

  // Attaches a detail to the outermost message, replacing any it had.
  template <typename D>
  Error with_detail(D detail) && {
    static_assert(std::is_base_of_v<ErrorDetail, D>);
    if (chain_.empty()) {
      chain_.emplace_back();
      details_.emplace_back();
    }
    details_.front() = std::make_shared<const D>(std::move(detail));
    return std::move(*this);
  }

  // The outermost message's detail when it is a D.
  template <typename D>
  const D* detail() const {
    return details_.empty() ? nullptr : dynamic_cast<const D*>(details_.front().get());
  }
  // The first D in the chain, outermost first.
  template <typename D>
  const D* find_detail() const {
    for (const auto& d : details_)
      if (auto* found = dynamic_cast<const D*>(d.get())) return found;
    return nullptr;
  }

  // The same error with `rewrite` applied to every message of the chain and
  // to the texts of every detail (ErrorDetail::rewrite_texts).
  Error rewrite_texts(const std::function<std::string(std::string_view)>& rewrite) const;

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const;
  const std::string& root() const;

  // The messages joined by ": ", outermost first.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  std::vector<std::shared_ptr<const ErrorDetail>> details_;  // one per message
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
