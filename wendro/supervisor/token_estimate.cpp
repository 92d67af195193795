/*
 * Counts tokens for size limits, for plain text and for the compact JSON text of a value. The JSON
 * counts first write the value through a sink with a byte cap, then hand the text to a counter; a
 * value that overruns the cap is reported as limit + 1 without being counted.
 */
#include "wendro/supervisor/token_estimate.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/compact_text.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor {

namespace {

// The compact text up to `cap` bytes; it stops the writing past them.
class CappedText : public CompactSink {
 public:
  explicit CappedText(std::uint64_t cap) : cap_(cap) {}
  bool write(std::string_view piece) override {
    // `text` grows only here and never past the cap, so the subtraction cannot wrap. A piece that
    // does not fit is refused whole.
    if (piece.size() > cap_ - text.size()) return false;
    text += piece;
    return true;
  }
  std::string text;

 private:
  std::uint64_t cap_;
};

// The compact text of `value`, or none when it is longer than `cap` bytes.
std::optional<std::string> compact_text_within(const nlohmann::json& value, std::uint64_t cap) {
  CappedText out(cap);
  if (!write_compact_text(value, out)) return std::nullopt;
  return std::move(out.text);
}

}  // namespace

std::uint64_t count_tokens_digits_apart(std::string_view text) {
  return count_tokens_digits_apart_up_to(text, std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t count_tokens_digits_apart_up_to(std::string_view text, std::uint64_t limit) {
  // The largest limit means no limit. It needs its own path because limit + 1 would wrap to 0.
  const bool bounded = limit != std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  auto add = [&](std::string_view stretch) {
    // The total is still within the limit here, as every step that passes it returns at once, so
    // limit - total cannot wrap.
    total += bounded ? tokens::count_tokens_up_to(stretch, limit - total) : tokens::count_tokens(stretch);
    return !bounded || total <= limit;
  };
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    // Counts the stretch before the digit, if there is one: "ab12c" is the count of "ab", plus 2,
    // plus the count of "c".
    if (i > run_start && !add(text.substr(run_start, i - run_start))) return limit + 1;
    ++total;
    if (bounded && total > limit) return limit + 1;
    run_start = i + 1;
  }
  if (run_start < text.size() && !add(text.substr(run_start))) return limit + 1;
  return total;
}

std::uint64_t json_tokens_digits_apart_up_to(const nlohmann::json& value, std::uint64_t limit) {
  const std::optional<std::string> text = compact_text_within(value, tokens::bytes_past_limit(limit));
  return text ? count_tokens_digits_apart_up_to(*text, limit) : limit + 1;
}

std::uint64_t json_tokens_up_to(const nlohmann::json& value, std::uint64_t limit) {
  const std::optional<std::string> text = compact_text_within(value, tokens::bytes_past_limit(limit));
  return text ? tokens::count_tokens_up_to(*text, limit) : limit + 1;
}

}  // namespace wendro::supervisor
