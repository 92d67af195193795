/*
 * Reads the front matter of a skill file into a SkillFile; the text after the closing delimiter is
 * not kept. read_skill_file cuts out the front matter and walks it line by line, sending list
 * values to the word and list splitters and the items under `rules:` to parse_skill_rule, which
 * cuts them into conditions for condition_of to build. Only a missing delimiter, name or
 * description fails the reading; unknown keys and unknown check kinds are passed over. The
 * functions share no state.
 */
#include "wendro/supervisor/skill_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "wendro/core/utf8.hpp"

namespace wendro::supervisor {

namespace {

std::string_view trim(std::string_view text) { return utf8::trim_space(text); }

std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// Every leading and trailing double quote, then every single quote.
std::string_view unquoted(std::string_view text) { return strip_all(strip_all(text, '"'), '\''); }

// The whole text must be a number, so "0.7x" and an empty text give none. std::from_chars takes no
// leading '+', so one is removed by hand; without the extra test "+-1" would then pass as -1.
std::optional<float> decimal_number(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::array<std::pair<std::string_view, SkillCondition::Kind>, 9> kKinds = {{
    {"file", SkillCondition::Kind::file},
    {"content", SkillCondition::Kind::content},
    {"grep", SkillCondition::Kind::grep},
    {"env", SkillCondition::Kind::env},
    {"match", SkillCondition::Kind::match},
    {"bin", SkillCondition::Kind::bin},
    {"session", SkillCondition::Kind::session},
    {"workdir", SkillCondition::Kind::workdir},
    {"semantic", SkillCondition::Kind::semantic},
}};

std::optional<SkillCondition> condition_of(std::string_view kind_name, std::string_view argument) {
  // Names match exactly, letter case included. None makes the caller drop this one condition, not
  // the rule.
  const auto known = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == kind_name; });
  if (known == kKinds.end()) return std::nullopt;
  SkillCondition condition;
  condition.kind = known->second;
  // Splits at the first separator only: env(A=b=c) gives "A" and "b=c". Without a separator
  // `second` stays unset, which differs from env(A=), where it is set but empty.
  const auto split_at = [&](char separator) {
    const std::size_t at = argument.find(separator);
    if (at == std::string_view::npos) {
      condition.text = std::string(trim(argument));
    } else {
      condition.text = std::string(trim(argument.substr(0, at)));
      condition.second = std::string(trim(argument.substr(at + 1)));
    }
  };
  switch (condition.kind) {
    case SkillCondition::Kind::grep: split_at(','); break;
    case SkillCondition::Kind::env: split_at('='); break;
    case SkillCondition::Kind::semantic: {
      // The part after the last comma is a threshold only when it is a number: semantic(fix tests,
      // 0.8) gives "fix tests" and 0.8, while semantic(fix, then test) keeps the whole argument as
      // the query, with the default threshold.
      const std::size_t comma = argument.rfind(',');
      const auto threshold =
          comma == std::string_view::npos ? std::nullopt : decimal_number(trim(argument.substr(comma + 1)));
      if (threshold) {
        condition.text = std::string(trim(argument.substr(0, comma)));
        // A threshold with no query before it, as in semantic(, 0.8), gives no condition.
        if (condition.text.empty()) return std::nullopt;
        condition.threshold = *threshold;
      } else {
        condition.text = std::string(argument);
      }
      break;
    }
    default: condition.text = std::string(trim(argument));
  }
  return condition;
}

bool starts_indented(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

}  // namespace

std::vector<std::string> parse_skill_words(std::string_view value) {
  std::vector<std::string> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < value.size();) {
    const utf8::Decoded d = utf8::decode(value, i);
    // Bytes that do not decode count as part of a word, so bad UTF-8 does not split it.
    const bool space = d.valid && utf8::is_space(d.scalar);
    if (space && start != std::string_view::npos) {
      words.emplace_back(value.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) words.emplace_back(value.substr(start));
  return words;
}

std::vector<std::string> parse_skill_list(std::string_view value) {
  value = trim(value);
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return parse_skill_words(value);
  std::vector<std::string> items;
  std::string_view inside = value.substr(1, value.size() - 2);
  while (true) {
    // Commas split before quotes are removed, so ["a,b"] gives the two items a and b. Empty items
    // are dropped, and [] gives an empty list.
    const std::size_t comma = inside.find(',');
    const std::string_view item = unquoted(trim(inside.substr(0, comma)));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return items;
}

SkillRule parse_skill_rule(std::string_view text) {
  SkillRule rule;
  while (true) {
    text = trim(text);
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos) break;
    std::size_t depth = 0, close = std::string_view::npos;
    // Counting the depth lets an argument hold balanced parentheses: match((a|b)c) has the
    // argument "(a|b)c". The count starts on the '(' at `open`, so the unsigned depth is at least
    // 1 when the first ')' comes and cannot wrap.
    for (std::size_t i = open; i < text.size(); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    // An unclosed parenthesis ends the rule; the conditions read before it stay.
    if (close == std::string_view::npos) break;
    const std::string_view item = trim(text.substr(0, close + 1));
    const std::size_t item_open = item.find('(');
    const std::size_t item_close = item.rfind(')');
    // Everything before the parenthesis is the kind's name, so only white space may part
    // conditions: in "file(a) and env(B)" the second name reads "and env" and is skipped.
    if (auto condition = condition_of(item.substr(0, item_open), item.substr(item_open + 1, item_close - item_open - 1))) {
      rule.push_back(std::move(*condition));
    }
    text = utf8::trim_space_start(text.substr(close + 1));
  }
  return rule;
}

Result<SkillFile> read_skill_file(std::string_view text) {
  text = utf8::trim_space_start(text);
  if (!text.starts_with("---")) return fail("missing opening frontmatter delimiter");
  text.remove_prefix(3);
  while (text.starts_with('\n')) text.remove_prefix(1);
  const std::size_t end = text.find("\n---");
  if (end == std::string_view::npos) return fail("missing closing frontmatter delimiter");
  const std::string_view front = text.substr(0, end);

  SkillFile file;
  bool has_name = false, has_description = false, in_rules = false;
  std::size_t at = 0;
  // A last line without a newline ends at front.size(), which puts `at` one past the size and ends
  // the loop.
  while (at <= front.size()) {
    const std::size_t line_end = std::min(front.find('\n', at), front.size());
    const std::string_view line = front.substr(at, line_end - at);
    at = line_end + 1;
    // An indented line under the rules is an item or is ignored; it is not read as a key. The
    // first line without indentation, an empty one included, ends the list.
    if (in_rules && starts_indented(line)) {
      const std::string_view item = trim(line);
      if (item.size() > 1 && item.starts_with("- ")) {
        // A rule left without conditions is not stored, since it would hold nothing that could
        // fail.
        if (SkillRule rule = parse_skill_rule(item.substr(2)); !rule.empty()) file.rules.push_back(std::move(rule));
      }
      continue;
    }
    in_rules = false;
    if (trim(line) == "rules:") {
      in_rules = true;
      continue;
    }
    // Only the first colon parts key and value, so "description: use: often" keeps "use: often". A
    // repeated key keeps its last value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = unquoted(trim(line.substr(colon + 1)));
    if (key == "name") {
      file.name = std::string(value);
      has_name = true;
    } else if (key == "description") {
      file.description = std::string(value);
      has_description = true;
    } else if (key == "license") {
      file.license = std::string(value);
    } else if (key == "compatibility") {
      file.compatibility = std::string(value);
    } else if (key == "domains") {
      file.domains = parse_skill_list(value);
    } else if (key == "capabilities") {
      file.capabilities = parse_skill_list(value);
    } else if (key == "allowed-tools") {
      file.allowed_tools = parse_skill_words(value);
    }
  }
  // The flags record that the key was there, so a name with an empty value passes.
  if (!has_name) return fail("missing field `name`");
  if (!has_description) return fail("missing field `description`");
  return file;
}

std::optional<SkillFile> parse_skill_file(std::string_view text) {
  auto file = read_skill_file(text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace wendro::supervisor
