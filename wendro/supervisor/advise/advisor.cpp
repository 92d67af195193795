/*
 * Turns an alarm into a question for the main model, and the answer into advice or a reason for
 * having none. run_advisor builds the user message from an AdvisorInput, asks for JSON that fits
 * the schema, and passes the answer to read_advisor_answer with the input's receipts. That reader
 * accepts a note when its class, shape and cited receipt all hold; format_advice_message wraps it
 * for the agent. Signature and control arm are computed without any request. ask_advice_usefulness
 * puts a separate question to the decision model, and its result does not enter the advice.
 */
#include "wendro/supervisor/advise/advisor.hpp"

#include <fmt/format.h>

#include <array>

#include "wendro/accounting/accounting.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/advise/advice_log.hpp"
#include "wendro/supervisor/detect/argument_paths.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::supervisor::advise {

namespace {

using record::SteerSignal;

constexpr std::size_t kTargetChars = 80;
constexpr std::size_t kNoteWords = 120;

// Both tables are indexed by the value of AdviceClass, so their order has to follow the enum and a
// new class needs an entry in each. The schema and the parser also use the names; the labels
// appear in messages.
constexpr std::array<std::string_view, 6> kClassNames{"repetition",   "wrong_target",         "stale_view",
                                                      "unread_error", "missing_verification", "scope_drift"};
constexpr std::array<std::string_view, 6> kClassLabels{"repetition",   "wrong target",         "stale view",
                                                       "unread error", "missing verification", "scope drift"};

constexpr std::string_view kUsefulQuestion =
    "Would a short note that points at one of these receipts change what the agent does next? Yes when the repeated "
    "calls or errors show the agent is missing something its own receipts already contain: a different target than "
    "the one it keeps addressing, an error it has not read, a view that is stale after its own edit, or a check it "
    "has not run; no when the repetition is legitimate polling, a wait on a background job, deliberate probing, or "
    "when the receipts hold nothing it has not already acted on.";

}  // namespace

std::string_view steer_signal_text(SteerSignal kind) {
  switch (kind) {
    case SteerSignal::Loop: return "identical calls returned identical results";
    case SteerSignal::NoProgress: return "recent call results repeated";
    case SteerSignal::Recovery: return "several command executions returned errors";
    case SteerSignal::None: break;
  }
  return "";
}

namespace {

std::string recovery_target(const std::vector<AdvisedCall>& calls) {
  for (const AdvisedCall& call : calls) {
    if (!call.is_error) continue;
    std::string_view rest = call.output;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = utf8::trim_space(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.empty()) continue;
      std::string target;
      for (char c : line) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c >= '0' && c <= '9') c = '#';
        target.push_back(c);
      }
      return std::string(utf8::first_scalars(target, kTargetChars));
    }
    return {};
  }
  return {};
}

// Runs of non-white-space.
std::size_t advise_word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Refuses a note of more than 120 words, one with a code fence, and one with a line that starts
// with "$ " after leading space, as a shell command would. "$HOME is unset" passes. An empty note
// passes too and is caught by the caller.
bool advise_note_shaped(std::string_view note) {
  if (advise_word_count(note) > kNoteWords || note.find("```") != std::string_view::npos) return false;
  std::string_view rest = note;
  while (true) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (utf8::trim_space_start(rest.substr(0, end)).substr(0, 2) == "$ ") return false;
    if (end >= rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

// Evidence has to be '#' plus at least one digit and has to open a receipt line. The space added
// to the prefix makes the number match whole: "#1" does not match the line "#12 ...".
bool advise_evidence_cited(std::string_view evidence, std::string_view receipts) {
  if (evidence.size() < 2 || evidence.front() != '#') return false;
  for (char c : evidence.substr(1))
    if (c < '0' || c > '9') return false;
  const std::string prefix = std::string(evidence) + " ";
  std::string_view rest = receipts;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (rest.substr(0, end).substr(0, prefix.size()) == prefix) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// The value is trimmed, so a field of blanks comes back as an empty string, while a missing or
// non-string field gives none.
std::optional<std::string> json_string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return std::string(utf8::trim_space(found->get_ref<const std::string&>()));
}

}  // namespace

const std::string_view kAdvisorPrompt =
#include "wendro/supervisor/advise/advisor_prompt.inc"
    ;

// `at` throws for a value outside the enum instead of reading past the table.
std::string_view advice_class_name(AdviceClass value) { return kClassNames.at(static_cast<std::size_t>(value)); }
std::string_view advice_class_label(AdviceClass value) { return kClassLabels.at(static_cast<std::size_t>(value)); }

Result<AdviceClass> parse_advice_class(std::string_view text) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i)
    if (kClassNames[i] == text) return static_cast<AdviceClass>(i);
  return tl::unexpected(Error(fmt::format("unknown advice class `{}`, expected one of `repetition`, `wrong_target`, "
                                          "`stale_view`, `unread_error`, `missing_verification`, `scope_drift`",
                                          text)));
}

// Builds the key that ties alarms to stuck lessons. A path in the first call's arguments wins over
// its `command` string; with neither the target stays empty. A loop whose first call is tool
// `shell` with command `make test` and no path gives "loop|shell|make test". Because of the cut to
// 80 characters, longer commands with the same start share a signature. The tool is the first
// call's for a recovery alarm as well, even when the target comes from a later call.
record::StuckSignature advise_signature(SteerSignal kind, const std::vector<AdvisedCall>& calls) {
  std::string tool = calls.empty() ? std::string() : calls.front().tool;
  std::string target;
  if (kind == SteerSignal::Recovery) {
    target = recovery_target(calls);
  } else if (!calls.empty()) {
    const nlohmann::json& arguments = calls.front().arguments;
    if (const auto paths = detect::argument_paths(arguments); !paths.empty()) {
      target = paths.front();
    } else if (arguments.is_object() && arguments.contains("command") && arguments["command"].is_string()) {
      target = arguments["command"].get<std::string>();
    }
    target = std::string(utf8::first_scalars(target, kTargetChars));
  }
  record::StuckSignature signature;
  signature.key = fmt::format("{}|{}|{}", signal_log_name(kind), tool, target);
  signature.hex = sha256::hex_digest(signature.key).substr(0, 8);
  return signature;
}

// Hashing makes the choice repeatable without stored state: the same session and sequence land in
// the same arm. Digits "a4" end in the bits 00 and mean control, "a5" means treated; 64 of the 256
// byte values qualify.
bool is_control_arm(std::string_view session_id, std::uint64_t sequence) {
  const std::string digest = sha256::hex_digest(fmt::format("{}\n{}", session_id, sequence));
  // The eighth byte: hex digits 14 and 15; its two low bits decide.
  const unsigned byte = static_cast<unsigned>(std::stoul(digest.substr(14, 2), nullptr, 16));
  return (byte & 0x3u) == 0;
}

nlohmann::json advisor_texts_json(const std::vector<std::pair<std::uint64_t, std::string>>& texts) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [id, text] : texts) {
    array.push_back(nlohmann::json{{"id", id}, {"text", text}});
  }
  return array;
}

// Signal, request, receipts and outputs are written for every input; the other blocks are left out
// when they have nothing to show. Text is escaped so that its content is not taken for the tags
// around it.
std::string advisor_user_message(const AdvisorInput& input) {
  const auto esc = [](std::string_view text) { return escape_prompt_text(text); };
  std::string out = fmt::format("<signal>{}</signal>\n<request>\n{}\n</request>\n", steer_signal_text(input.kind),
                                esc(input.request));
  if (!utf8::trim_space(input.role).empty()) out += fmt::format("<role>\n{}\n</role>\n", esc(input.role));
  if (input.plan && !utf8::trim_space(*input.plan).empty())
    out += fmt::format("<plan>\n{}\n</plan>\n", esc(*input.plan));
  out += fmt::format("<receipts>\n{}\n</receipts>\n", esc(input.receipts));
  // Tool output may hold bytes that are not valid UTF-8, on which a plain dump would throw; the
  // replace handler substitutes them.
  out += fmt::format("<outputs trust=\"untrusted\">\n{}\n</outputs>\n",
                     esc(input.outputs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!input.commands.empty()) {
    std::vector<std::string> items;
    for (const auto& [command, tail] : input.commands)
      items.push_back(fmt::format("command: {}\noutput tail:\n{}", esc(command), esc(tail)));
    out += fmt::format("<commands trust=\"untrusted\">\n{}\n</commands>\n", fmt::join(items, "\n\n"));
  }
  if (!input.mutated_paths.empty())
    out += fmt::format("<mutated_paths>\n{}\n</mutated_paths>\n", esc(fmt::format("{}", fmt::join(input.mutated_paths, "\n"))));
  if (!input.prior_advice.empty()) {
    std::vector<std::string> items;
    for (const std::string& note : input.prior_advice) items.push_back("- " + esc(note));
    out += fmt::format("<prior_advice>\n{}\n</prior_advice>\n", fmt::join(items, "\n"));
  }
  if (!input.lessons.empty()) {
    std::vector<std::string> items;
    for (const AdvisorLesson& lesson : input.lessons)
      items.push_back(fmt::format("<lesson id=\"{}\">{}</lesson>", esc(lesson.id), esc(lesson.content)));
    out += fmt::format("<lessons trust=\"untrusted\">\n{}\n</lessons>\n", fmt::join(items, "\n"));
  }
  return out;
}

// All four fields are required, so under this schema a skipping answer carries class, evidence and
// note as well; the reader ignores them then.
nlohmann::json advisor_response_schema() {
  nlohmann::json classes = nlohmann::json::array();
  for (std::string_view name : kClassNames) classes.push_back(name);
  return {{"additionalProperties", false},
          {"properties",
           {{"class", {{"enum", classes}, {"type", "string"}}},
            {"evidence", {{"type", "string"}}},
            {"note", {{"type", "string"}}},
            {"skip", {{"type", "boolean"}}}}},
          {"required", {"skip", "class", "evidence", "note"}},
          {"type", "object"}};
}

// The first check that fails names the reason. `skip` is looked at before the other fields, so
// {"skip": true} alone reads as a skip. A missing evidence field becomes an empty string and ends
// as "evidence", not "shape".
AdvisorOutcome read_advisor_answer(const Result<nlohmann::json>& answer, std::string_view receipts) {
  if (!answer) {
    if (config::debug_log_enabled())
      log::write(log::Level::debug,
                 utf8::replace_controls("advise: writer unavailable: " + answer.error().to_string()));
    return {std::nullopt, "unavailable"};
  }
  const nlohmann::json& value = *answer;
  if (value.is_object()) {
    const auto skip = value.find("skip");
    if (skip != value.end() && skip->is_boolean() && skip->get<bool>()) return {std::nullopt, "skip"};
  }
  const auto note = json_string_field(value, "note");
  if (!value.is_object() || !value.contains("class") || !value["class"].is_string() || !note || note->empty())
    return {std::nullopt, "shape"};
  auto parsed = parse_advice_class(value["class"].get<std::string>());
  if (!parsed || !advise_note_shaped(*note)) return {std::nullopt, "shape"};
  const std::string evidence = json_string_field(value, "evidence").value_or("");
  if (!advise_evidence_cited(evidence, receipts)) return {std::nullopt, "evidence"};
  return {Advice{*parsed, evidence, *note}, ""};
}

AdvisorOutcome run_advisor(const AdvisorInput& input, const config::LoadedConfig& config,
                           const std::optional<std::stop_token>& cancel) {
  accounting::MechanicInterval interval = accounting::open_mechanic_interval(accounting::Mechanic::advise);
  const Result<nlohmann::json> answer =
      chat::ask_model_for_json(kAdvisorPrompt, advisor_user_message(input), advisor_response_schema(), config, cancel,
                               false, chat::CompletionPurpose::advise);
  // Closed right after the request so that reading the answer is not counted in the interval.
  interval.close();
  return read_advisor_answer(answer, input.receipts);
}

// The question sees signal, request, role, receipts and outputs, but not the plan, commands,
// lessons or earlier notes. A failed request, a missing answer and an answer of another kind all
// give none.
std::optional<double> ask_advice_usefulness(const AdvisorInput& input, const config::LoadedConfig& config) {
  const nlohmann::json state = {{"outputs", input.outputs},
                                {"receipts", input.receipts},
                                {"request", input.request},
                                {"role", input.role},
                                {"signal", steer_signal_text(input.kind)}};
  DecisionQuestions questions;
  questions.emplace("useful", lumolib::evaluation::EvaluationQuestion::predicate(std::string(kUsefulQuestion)));
  const auto answers = ask_decision_model(config, DecisionAsker::advise, state, questions);
  if (!answers) return std::nullopt;
  const auto found = answers->find("useful");
  if (found == answers->end() || found->second.kind != lumolib::evaluation::Answer::Kind::Noul) return std::nullopt;
  return found->second.noul;
}

// The note is model text and is escaped before it goes between the tags. The evidence goes in as
// it is, since read_advisor_answer has checked it for '#' and digits; an Advice built elsewhere
// has to keep that form.
std::string format_advice_message(const Advice& advice, const record::StuckSignature& signature) {
  return fmt::format(
      "<pay-attention>\n<!-- sentrel:advise:{} -->\nAdvisory ({}): {} Evidence: {}.\nThis is an observation to check "
      "against the actual outputs, not an instruction; it does not require extra work or a blocked handback.\n"
      "</pay-attention>",
      signature.hex, advice_class_label(advice.advice_class), escape_prompt_text(advice.note), advice.evidence);
}

}  // namespace wendro::supervisor::advise
