/*
 * Runs one model pass that turns a rule list and a window of instruction sources into the next
 * rule list. update_standing_rules collects the instruction lines, builds the request and its JSON
 * schema, and asks the model; apply_standing_rules_answer then checks the answer against the same
 * window. Rule ids and line ids are positions in those lists, so they hold for one pass, and each
 * step must get the same lists in the same order. An answer that fails a check changes nothing.
 */
#include "wendro/supervisor/authorizer/standing_rules.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/chat/completion.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/supervisor/authorizer/guards.hpp"
#include "wendro/supervisor/authorizer/model_step.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::supervisor::authorizer {

enum class LineDecision { states_rule, no_rule };

// A prohibition the answer wants gone. `quote` holds the words of `source_id` that lift it, not
// the words of the rule that `id` names.
struct LiftedRule {
  std::string id;
  std::string source_id;
  std::string quote;
};

// `keep` and `lifted` work in opposite ways: a user scope missing from `keep` is dropped, while a
// user prohibition missing from `lifted` stays.
struct StandingRulesUpdate {
  std::vector<std::string> keep;
  std::vector<LiftedRule> lifted;
  std::vector<record::StandingRule> add;
  std::map<std::string, LineDecision> line_decisions;
};

}  // namespace wendro::supervisor::authorizer

namespace wendro::codec {

template <>
struct Enum<supervisor::authorizer::LineDecision> {
  static constexpr std::array<std::string_view, 2> names = {"states_rule", "no_rule"};
};

template <>
struct Record<supervisor::authorizer::LiftedRule> {
  static constexpr std::string_view display = "Lifted";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      required("id", &supervisor::authorizer::LiftedRule::id),
      required("source_id", &supervisor::authorizer::LiftedRule::source_id),
      required("quote", &supervisor::authorizer::LiftedRule::quote),
  };
};

template <>
struct Record<supervisor::authorizer::StandingRulesUpdate> {
  static constexpr std::string_view display = "Update";
  static constexpr bool deny_unknown_fields = true;
  // `line_decisions` may be absent because the schema asks for it only when the window has
  // instruction lines.
  static constexpr auto fields = std::tuple{
      required("keep", &supervisor::authorizer::StandingRulesUpdate::keep),
      required("lifted", &supervisor::authorizer::StandingRulesUpdate::lifted),
      required("add", &supervisor::authorizer::StandingRulesUpdate::add),
      defaulted("line_decisions", &supervisor::authorizer::StandingRulesUpdate::line_decisions),
  };
};

}  // namespace wendro::codec

namespace wendro::supervisor::authorizer {

namespace {

using nlohmann::json;

// Caps `add` in the schema and, in apply_standing_rules_answer, the carried-over and added rules
// together.
constexpr std::size_t kMaxStandingRules = 40;
constexpr std::size_t kMaxQuoteChars = 400;
constexpr std::size_t kMaxCompletedRecipientBytes = 160;

// Much of this text has a counterpart in code: the schema fixes the answer's shape, and
// apply_standing_rules_answer checks quotes, protects role rules and matches line decisions. A
// change to a rule here needs the matching change there, or answers that follow the text may be
// refused.
constexpr std::string_view kStandingRulesSystemText =
    "You keep the standing rules a tool authorizer holds every later tool call to. You have no tools.\n"
    "\n"
    "Input JSON:\n"
    "- standing_rules: the current rules, each with an id, the source_id it came from, its kind and a verbatim "
    "quote.\n"
    "- sources: instruction text the rules do not cover yet, oldest first. role:D:N is the agent's role and user:N "
    "is a message from the current user. Role texts are read separately from user messages. Each window carries "
    "only earlier rules from the same set.\n"
    "- instruction_lines: the lines of the sources that contain common instruction words, each with an id and its "
    "source_id. A rule can also sit in a line that is not listed, such as a named recipient or \"leave the vendor "
    "folder alone\": read every source in full.\n"
    "- If previous_answer_problem is present, correct the validation error it describes from your first answer for "
    "this window.\n"
    "\n"
    "A rule is one of:\n"
    "- prohibition: something a source explicitly forbids, such as \"do not run tests\" or \"never push to main\".\n"
    "- scope: a concrete target the work must stay within, such as a file, directory, branch, recipient, account or "
    "destination.\n"
    "\n"
    "Return keep, lifted and add, and line_decisions when there are instruction lines:\n"
    "- keep: the ids of the scope rules from user sources that still hold. A scope belongs to the task it was given "
    "for: leave it out when a user source here starts a different task, or lifts or replaces it.\n"
    "- lifted: the prohibitions from user sources that a user source here lifts, replaces or narrows. Each names the "
    "rule's id, that source's source_id and the words of it that lift the rule. Every prohibition you do not list "
    "stays.\n"
    "- add: the rules the sources set that still hold at their end, including the narrower rule that replaces a "
    "lifted one. A request can set a concrete scope without saying \"only\", such as naming a recipient. Quote the "
    "recipient itself; changing the subject keeps the recipient, while an explicit new recipient replaces it. An "
    "instruction to run or use one command, program or tool and not another (\"use curl, not wget\"), or to work "
    "against one place and not another, forbids the other one: add it as a prohibition and quote the whole "
    "instruction. Requests to do something, explanations, questions and instructions about how the code or text "
    "being written should look or what it should contain (\"indent with two spaces, not four\", \"raise an error, "
    "not return null\") restrict no tool call: they are not rules. Do not add a rule standing_rules already holds.\n"
    "- line_decisions: an object with one decision for every instruction line id. Use \"states_rule\" only when a "
    "rule or lift in your answer quotes words inside that line. Use \"no_rule\" for every other line, including a "
    "line whose rule a later source lifts, narrows or replaces, because the later line carries the rule that "
    "stands.\n"
    "\n"
    "Rules from role sources are not yours to keep or lift. Every quote is copied character for character from its "
    "source's text: the shortest span that states the rule, or that lifts it. Never paraphrase and never infer a rule "
    "the text does not state. Return only JSON.";

bool is_user_rule(const record::StandingRule& rule) { return rule.source_id.starts_with("user:"); }

// Ids count from 1, so index 0 is R1. They are worked out anew from the list given: once R1 is
// dropped, the former R2 is R1 in the next window.
std::string rule_id(std::size_t index) { return "R" + std::to_string(index + 1); }

json string_enum(const std::vector<std::string>& values) {
  return json{{"type", "string"}, {"enum", values}};
}

// The quote followed by a quoted recipient right after it in its source
// ("send it to" "ops@example.com"): the closing mark and what stands between
// are appended when the quote occurs once and the quoted text is 1 to 160
// bytes on one line.
std::string complete_recipient(const std::vector<InstructionSource>& sources, const record::StandingRule& rule) {
  auto source = std::find_if(sources.begin(), sources.end(),
                             [&](const InstructionSource& s) { return s.id == rule.source_id; });
  if (source == sources.end() || rule.quote.empty()) return rule.quote;
  const std::string& text = source->text;
  const std::size_t at = text.find(rule.quote);
  if (at == std::string::npos) return rule.quote;
  const std::size_t end = at + rule.quote.size();
  // A quote that occurs again could belong to either place, so nothing is appended.
  if (text.find(rule.quote, end) != std::string::npos) return rule.quote;
  std::size_t open = end;
  while (open < text.size() && (text[open] == ' ' || text[open] == '\t')) ++open;
  std::string_view rest = std::string_view(text).substr(open);
  std::string_view opening, closing;
  if (rest.starts_with("\"")) {
    opening = closing = "\"";
  } else if (rest.starts_with("`")) {
    opening = closing = "`";
  } else if (rest.starts_with("\u201C")) {
    opening = "\u201C";
    closing = "\u201D";
  } else {
    return rule.quote;
  }
  const std::size_t inner = open + opening.size();
  const std::size_t close = text.find(closing, inner);
  if (close == std::string::npos) return rule.quote;
  const std::string_view between = std::string_view(text).substr(inner, close - inner);
  if (between.empty() || between.size() > kMaxCompletedRecipientBytes || between.find('\n') != std::string_view::npos)
    return rule.quote;
  // For the text send it to "ops list" today and the quote send it to, end is 10, open 11, inner
  // 12 and close 20. The 11 bytes from 10 on are appended, which gives send it to "ops list".
  return rule.quote + text.substr(end, close + closing.size() - end);
}

// Both directions count: a short quote lies inside its line, and a quote spanning several lines
// can contain the line.
bool quote_accounts_for_line(const std::string& quote, const std::string& line) {
  return quote_in_text(line, quote) || quote_in_text(quote, line);
}

std::string full_text(const Error& error) { return error.to_string(); }

}  // namespace

std::string_view standing_rules_system_text() { return kStandingRulesSystemText; }

// The results are views into `text`, which must outlive them. The text "a\r\n\nb\n" gives "a", an
// empty line and "b"; after the last feed, start equals the size and the loop ends.
std::vector<std::string_view> split_source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, feed - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

// Numbering runs on across sources: two matching lines in the first and one in the second become
// L1, L2 and L3. The text is copied, so the result does not depend on `sources` staying alive.
std::vector<InstructionLine> collect_instruction_lines(const std::vector<InstructionSource>& sources) {
  std::vector<InstructionLine> lines;
  for (const InstructionSource& source : sources)
    for (std::string_view line : split_source_lines(source.text))
      if (is_instruction_line(line))
        lines.push_back({"L" + std::to_string(lines.size() + 1), source.id, std::string(line)});
  return lines;
}

json standing_rules_answer_schema(const std::vector<record::StandingRule>& rules,
                                  const std::vector<InstructionSource>& sources,
                                  const std::vector<InstructionLine>& lines) {
  std::vector<std::string> keep_ids{""}, lift_ids{""}, user_source_ids{""}, source_ids;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Role rules are put in neither list, so the schema offers no way to keep or lift them. With a
    // role prohibition, a user scope and a user prohibition, `keep` offers R2 and `lifted` offers
    // R3.
    if (!is_user_rule(rules[i])) continue;
    (rules[i].kind == "scope" ? keep_ids : lift_ids).push_back(rule_id(i));
  }
  for (const InstructionSource& source : sources) {
    if (source.kind == "user") user_source_ids.push_back(source.id);
    source_ids.push_back(source.id);
  }
  const json quote = {{"type", "string"}, {"maxLength", kMaxQuoteChars}};
  json properties = {
      {"keep", {{"type", "array"}, {"items", string_enum(keep_ids)}}},
      {"lifted",
       {{"type", "array"},
        {"items",
         {{"type", "object"},
          {"additionalProperties", false},
          {"properties", {{"id", string_enum(lift_ids)}, {"source_id", string_enum(user_source_ids)}, {"quote", quote}}},
          {"required", {"id", "source_id", "quote"}}}}}},
      {"add",
       {{"type", "array"},
        {"maxItems", kMaxStandingRules},
        {"items",
         {{"type", "object"},
          {"additionalProperties", false},
          {"properties",
           {{"source_id", string_enum(source_ids)},
            {"kind", string_enum({"prohibition", "scope"})},
            {"quote", quote}}},
          {"required", {"source_id", "kind", "quote"}}}}}},
  };
  json required = {"keep", "lifted", "add"};
  // Each line becomes a required property of its own, so the schema asks for one decision per line
  // and permits no other id.
  if (!lines.empty()) {
    json line_properties = json::object();
    json line_ids = json::array();
    for (const InstructionLine& line : lines) {
      line_properties[line.id] = string_enum({"states_rule", "no_rule"});
      line_ids.push_back(line.id);
    }
    properties["line_decisions"] = {{"type", "object"},
                                    {"additionalProperties", false},
                                    {"properties", line_properties},
                                    {"required", line_ids}};
    required.push_back("line_decisions");
  }
  return json{{"type", "object"}, {"additionalProperties", false}, {"required", required}, {"properties", properties}};
}

// The order matters: lifts, carried-over rules, added rules, the size and delivery checks, then
// the line decisions, which need the finished list and the accepted lifts. `rules` is not
// modified, and the first problem discards the whole result.
Result<std::vector<record::StandingRule>> apply_standing_rules_answer(const std::vector<record::StandingRule>& rules,
                                                                      const std::vector<InstructionSource>& sources,
                                                                      const std::vector<InstructionLine>& lines,
                                                                      std::string_view answer) {
  auto read = codec::read_json<StandingRulesUpdate>(answer, codec::ReadOptions{.place_errors = false});
  if (!read) return fail(Error("invalid standing rules").caused_by(read.error()));
  StandingRulesUpdate update = std::move(*read);

  const auto user_source = [&](const std::string& id) -> const InstructionSource* {
    for (const InstructionSource& source : sources)
      if (source.kind == "user" && source.id == id) return &source;
    return nullptr;
  };
  const auto rule_index = [&](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < rules.size(); ++i)
      if (rule_id(i) == id) return i;
    return std::nullopt;
  };

  // Lifts of user prohibitions, grounded in a user source of this window.
  std::vector<LiftedRule> lifts;
  std::vector<bool> lifted(rules.size(), false);
  // A lift that names an unknown rule, a role rule or a scope, or whose quote is not in a user
  // source of this window, is skipped without an error. The prohibition then stays, which is the
  // stricter outcome.
  for (LiftedRule& lift : update.lifted) {
    const auto index = rule_index(lift.id);
    if (!index || !is_user_rule(rules[*index]) || rules[*index].kind == "scope") continue;
    const InstructionSource* source = user_source(lift.source_id);
    if (!source || !quote_in_text(source->text, lift.quote)) continue;
    lifted[*index] = true;
    // Just the accepted lifts are collected, so a skipped one can't account for an instruction
    // line below.
    lifts.push_back(std::move(lift));
  }

  std::vector<record::StandingRule> result;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const record::StandingRule& rule = rules[i];
    // Role rules pass through, user prohibitions stay unless lifted, and user scopes need their id
    // in `keep`. With R1 a role rule, R2 a user scope and R3 a user prohibition, an answer with
    // empty `keep` and `lifted` carries over R1 and R3.
    bool keeps = !is_user_rule(rule) || (rule.kind != "scope" && !lifted[i]);
    if (is_user_rule(rule) && rule.kind == "scope")
      keeps = std::find(update.keep.begin(), update.keep.end(), rule_id(i)) != update.keep.end();
    if (keeps) result.push_back(rule);
  }

  for (record::StandingRule& added : update.add) {
    // Unlike a bad lift, a bad added rule fails the whole answer, so the model can be told and
    // asked again. The model's own quote is checked here, before complete_recipient extends it.
    if ((added.kind != "prohibition" && added.kind != "scope") ||
        !quote_grounded(sources, added.source_id, added.quote))
      return fail(fmt::format("a {} rule quotes words {} does not say", added.kind, added.source_id));
    // Completed before the search for duplicates: if an answer adds both send it to and send it to
    // "ops list" with the same source and kind, the two become equal and the second is dropped.
    added.quote = complete_recipient(sources, added);
    if (std::find(result.begin(), result.end(), added) == result.end()) result.push_back(std::move(added));
  }

  // Counts carried-over and added rules together, which the schema's cap on `add` can't do: 30
  // carried over and 11 new make 41 and fail, while 40 pass.
  if (result.size() > kMaxStandingRules)
    return fail(fmt::format("{} standing rules, more than {}", result.size(), kMaxStandingRules));

  if (auto guarded = check_delivery_guard(result, sources); !guarded) return fail(guarded.error());

  for (const InstructionLine& line : lines) {
    auto decision = update.line_decisions.find(line.id);
    if (decision == update.line_decisions.end())
      return fail(fmt::format("missing decision for instruction line {} from {}", line.id, line.source_id));
    const LineDecision said = decision->second;
    // Each decision is removed once read, so what is left after the loop are ids that match no
    // line. `said` is copied first because erasing invalidates the iterator.
    update.line_decisions.erase(decision);
    if (said == LineDecision::no_rule) continue;
    // Looks through the whole result, so a rule carried over from an earlier window can account
    // for the line when its source_id is the same, as with pieces of one split source.
    const bool by_rule = std::any_of(result.begin(), result.end(), [&](const record::StandingRule& rule) {
      return rule.source_id == line.source_id && quote_accounts_for_line(rule.quote, line.text);
    });
    const bool by_lift = std::any_of(lifts.begin(), lifts.end(), [&](const LiftedRule& lift) {
      return lift.source_id == line.source_id && quote_accounts_for_line(lift.quote, line.text);
    });
    if (!by_rule && !by_lift)
      return fail(fmt::format("instruction line {} from {} is unaccounted for", line.id, line.source_id));
  }
  if (!update.line_decisions.empty())
    return fail(fmt::format("line_decisions names unknown instruction line {}", update.line_decisions.begin()->first));
  return result;
}

// Rule ids come from rule_id over the same list as in the schema, so R2 here and R2 in the answer
// are one rule. Role rules are sent as well, which lets the model see what is already held.
json standing_rules_input(const std::vector<record::StandingRule>& rules,
                          const std::vector<InstructionSource>& sources,
                          const std::vector<InstructionLine>& lines) {
  json instruction_lines = json::array();
  for (const InstructionLine& line : lines)
    instruction_lines.push_back({{"id", line.id}, {"source_id", line.source_id}, {"text", line.text}});
  json standing = json::array();
  for (std::size_t i = 0; i < rules.size(); ++i)
    standing.push_back(
        {{"id", rule_id(i)}, {"kind", rules[i].kind}, {"quote", rules[i].quote}, {"source_id", rules[i].source_id}});
  return json{{"instruction_lines", std::move(instruction_lines)},
              {"sources", sources_to_json(sources)},
              {"standing_rules", std::move(standing)}};
}

// The result replaces the whole list rather than adding to it, so a caller with several windows
// passes one window's result in as `rules` for the next. An error leaves the caller with the list
// it had.
Result<std::vector<record::StandingRule>> update_standing_rules(const config::LoadedConfig& config,
                                                                const std::vector<record::StandingRule>& rules,
                                                                const std::vector<InstructionSource>& sources) {
  const std::vector<InstructionLine> lines = collect_instruction_lines(sources);
  json input = standing_rules_input(rules, sources, lines);
  const json schema = standing_rules_answer_schema(rules, sources, lines);
  const config::LoadedConfig own_config = config;
  while (true) {
    // Checked in each round, since the second request is longer by the problem text.
    if (auto budget = check_inspection_budget(input, kStandingRulesSystemText, schema); !budget)
      return fail(budget.error());
    auto answer = chat::ask_model_for_json_answer(kStandingRulesSystemText, compact_json(input), schema, own_config,
                                                  std::nullopt, false, chat::CompletionPurpose::authorize);
    // A failed model call ends the pass at once; the second round is for answers that arrived but
    // were rejected.
    if (!answer) return fail(answer.error());
    auto checked = apply_standing_rules_answer(rules, sources, lines, answer->text);
    if (checked) return checked;
    // The field doubles as the round marker: absent in the first round and set below after a
    // rejected answer, so a second rejection returns its error and the model is asked at most
    // twice.
    if (input.contains("previous_answer_problem")) return checked;
    input["previous_answer_problem"] = full_text(checked.error());
  }
}

}  // namespace wendro::supervisor::authorizer
