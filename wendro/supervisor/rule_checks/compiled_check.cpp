#include "wendro/supervisor/rule_checks/compiled_check.hpp"

#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/rule_checks/shell_strip.hpp"

namespace wendro::supervisor::rule_checks {

namespace {

using Pattern = std::shared_ptr<const re2::RE2>;

// Checks are compiled on every evaluation; the compiled patterns are kept by
// their text so that a hook with many calls and rules compiles each once.
// A pattern that fails is not kept. The table is emptied when it grows large.
class RuleCheckPatternCache {
 public:
  Result<Pattern> get(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = table_.find(text); found != table_.end()) return found->second;
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kPatternMemoryLimit);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), options);
    if (!compiled->ok()) return fail(compiled->error());
    std::lock_guard lock(mutex_);
    if (table_.size() >= 512) table_.clear();
    table_.emplace(text, compiled);
    return Pattern(std::move(compiled));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Pattern> table_;
};

RuleCheckPatternCache& rule_check_patterns() {
  static RuleCheckPatternCache cache;
  return cache;
}

Result<Pattern> compile_rule_pattern(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Pattern();
  auto compiled = rule_check_patterns().get(*text);
  if (!compiled) return fail(Error("invalid expression `" + *text + "`").caused_by(compiled.error()));
  return compiled;
}

// Non-empty lines after trimming; a carriage return before a line feed
// belongs to the break, and a final line feed starts no extra line.
std::uint64_t count_filled_lines(std::string_view text) {
  std::uint64_t count = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::trim_space(line).empty()) ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

bool pattern_found(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace

Result<CompiledCheck> compile_rule_check(const Check& check) {
  CompiledCheck compiled;
  auto matches = compile_rule_pattern(check.matches);
  if (!matches) return tl::unexpected(matches.error());
  compiled.matches = std::move(*matches);
  auto unless = compile_rule_pattern(check.unless);
  if (!unless) return tl::unexpected(unless.error());
  compiled.unless = std::move(*unless);
  if (check.max_lines) {
    if (check.reads != CheckReads::final_message) return fail("a line limit applies to the final message only");
    return compiled;
  }
  if (!compiled.matches)
    return fail("the check has nothing to decide with: it needs `matches`, or `max_lines` for the final message");
  return compiled;
}

bool check_call_against_rules(const Check& check, std::string_view text) {
  auto compiled = compile_rule_check(check);
  if (!compiled) return false;
  std::string stripped;
  if (check.reads == CheckReads::command) {
    stripped = strip_shell_noise(text);
    text = stripped;
  }
  const bool over_limit = check.max_lines && count_filled_lines(text) > *check.max_lines;
  const bool pattern_breaks = compiled->matches && pattern_found(*compiled->matches, text) &&
                              !(compiled->unless && pattern_found(*compiled->unless, text));
  return over_limit || pattern_breaks;
}

}  // namespace wendro::supervisor::rule_checks
