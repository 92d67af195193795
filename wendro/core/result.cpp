/*
 * Reads, joins and rewrites an Error's message chain, and turns errno values into text.
 */
#include "wendro/core/result.hpp"

#include <cstring>

namespace wendro {

namespace {
// outermost() and root() return a reference to this for an empty chain, so it needs static
// storage.
const std::string kEmpty;
}

const std::string& Error::outermost() const { return chain_.empty() ? kEmpty : chain_.front(); }
const std::string& Error::root() const { return chain_.empty() ? kEmpty : chain_.back(); }

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

Error Error::rewrite_texts(const std::function<std::string(std::string_view)>& rewrite) const {
  Error copy = *this;
  for (auto& message : copy.chain_) message = rewrite(message);
  // Details are shared between errors: only the copy's pointer is swapped, so other holders keep
  // their texts. A null result leaves the detail in place.
  for (auto& detail : copy.details_)
    if (detail)
      if (auto rewritten = detail->rewrite_texts(rewrite)) detail = std::move(rewritten);
  return copy;
}

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message pointer (possibly not the buffer).
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace wendro
