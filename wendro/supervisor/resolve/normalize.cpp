/*
 * Reduces loosely formed lists, words, item numbers and history turns to values that later steps
 * can compare exactly. Each function builds a new result and leaves its arguments unchanged, so
 * there is no shared state and no required call order. List cleaning goes through trim_items, and
 * number reading goes through whole_number, which yields lists in the form skip_settled_items
 * takes. Malformed input is dropped or reported as an empty optional instead of being thrown.
 */
#include "wendro/supervisor/resolve/normalize.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/resolve/log_lines.hpp"

namespace wendro::supervisor::resolve {

namespace {

constexpr std::size_t kTargetChars = 80;

// A non-negative whole number of a JSON value, if it is one.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  // Unsigned values must be tested first: is_number_integer is true for them too, and one above
  // the signed 64-bit maximum would turn negative in the signed read below and be lost.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  // Negative integers, floats such as 2.0 and non-numbers such as "2" end here.
  return std::nullopt;
}

}  // namespace

std::vector<std::string> trim_items(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const std::string_view trimmed = utf8::trim_space(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> clean_condition_lines(const std::optional<std::vector<std::string>>& conditions) {
  // An absent list and a list of blanks both come out empty, so a caller can't tell them apart
  // afterwards.
  if (!conditions) return {};
  return trim_items(*conditions);
}

std::vector<std::string> keep_short_targets(const std::vector<std::string>& items) {
  std::vector<std::string> out = trim_items(items);
  // Length is measured after trimming, so outer spaces don't count: 79 characters stay, 80 go.
  std::erase_if(out, [](const std::string& item) { return utf8::count_scalars(item) >= kTargetChars; });
  return out;
}

std::vector<record::Revocation> read_revocations(const std::vector<codec::JsonValue>& values) {
  std::vector<record::Revocation> out;
  for (const codec::JsonValue& value : values) {
    auto revocation = record::read_revocation(value.get());
    if (revocation) {
      out.push_back(std::move(*revocation));
    } else {
      resolve_debug("Classifier revocation malformed, rule kept: " + revocation.error().to_string());
    }
  }
  return out;
}

std::string fold_answer_word(std::string_view text) {
  std::string out(utf8::trim_space(text));
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside this range, so non-ASCII letters pass
    // through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

record::ResolvedTask ambiguous_resolved_task(std::string_view turn, std::string_view plan) {
  record::ResolvedTask task;
  task.original_request = std::string(turn);
  task.resolved_request = std::string(turn);
  task.plan_at_turn_start = std::string(plan);
  task.scope = record::TurnClassification::Ambiguous;
  return task;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max) {
  if (utf8::count_scalars(text) <= max) return std::string(text);
  std::string out(utf8::first_scalars(text, max));
  // The ellipsis comes on top of the limit: with max 3, "abcd" becomes "abc…", four characters
  // long.
  out += "\u2026";
  return out;
}

bool cites_active_plan(const std::vector<std::string>& sources) {
  return std::find(sources.begin(), sources.end(), "active_plan") != sources.end();
}

std::optional<HistoryTurn> pick_evidence_turn(const std::vector<HistoryTurn>& turns, std::string_view excerpt) {
  const HistoryTurn* first = nullptr;
  for (const HistoryTurn& turn : turns) {
    // An empty excerpt is found in every turn, so it picks the first user turn, or the first turn
    // if there is none.
    if (turn.text.find(excerpt) == std::string::npos) continue;
    if (turn.speaker == record::Speaker::User) return turn;
    if (!first) first = &turn;
  }
  if (first) return *first;
  return std::nullopt;
}

std::vector<std::uint64_t> collect_settled_item_numbers(const nlohmann::json& items) {
  std::vector<std::uint64_t> out;
  if (!items.is_array()) return out;
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) continue;
    auto status = item.find("status");
    auto n = item.find("n");
    // The end checks must come before the type check, which dereferences the iterator.
    if (status == item.end() || n == item.end() || !status->is_string()) continue;
    const std::string& text = status->get_ref<const std::string&>();
    if (text != "withdrawn" && text != "kept") continue;
    if (auto number = whole_number(*n)) out.push_back(*number);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> read_item_numbers(const nlohmann::json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const nlohmann::json& value : array) {
    auto number = whole_number(value);
    // One bad element voids the whole list, unlike collect_settled_item_numbers, which skips it:
    // [1, "2", 3] gives none here.
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  return out;
}

std::vector<std::string> skip_settled_items(const std::vector<std::string>& items,
                                            const std::vector<std::uint64_t>& numbers) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Index 0 is item 1. With items a, b, c and numbers 2, 2, 9 the result is a, c: repeats change
    // nothing, and 0 or numbers past the end match no item.
    if (std::find(numbers.begin(), numbers.end(), i + 1) == numbers.end()) out.push_back(items[i]);
  }
  return out;
}

std::vector<HistoryTurn> remove_statements_from_turns(const std::vector<HistoryTurn>& turns,
                                                      const std::vector<std::string>& statements) {
  std::vector<HistoryTurn> out;
  for (const HistoryTurn& turn : turns) {
    std::string text = turn.text;
    if (turn.speaker == record::Speaker::Assistant) {
      for (const std::string& statement : statements) {
        // An empty statement would match at `from` without moving it on, and the loop below would
        // never end.
        if (statement.empty()) continue;
        std::string cut;
        std::size_t from = 0;
        // The search runs over the uncut text and resumes after each match, so text joined by a
        // cut isn't searched again for the same statement: cutting "ab" from "aabb" leaves "ab".
        // The next statement does see the shortened text.
        for (std::size_t at; (at = text.find(statement, from)) != std::string::npos; from = at + statement.size()) {
          cut.append(text, from, at - from);
        }
        cut.append(text, from, std::string::npos);
        text = std::move(cut);
      }
    }
    // This applies to both speakers, so a user turn that was already blank is dropped too.
    if (utf8::is_blank(text)) continue;
    out.push_back({std::move(text), turn.speaker});
  }
  return out;
}

}  // namespace wendro::supervisor::resolve
