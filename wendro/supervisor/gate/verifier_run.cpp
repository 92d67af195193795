/*
 * Judges one finished turn by sending its rendered evidence to the session's model and turning the
 * reply into a report. Control runs straight down `run_completion_verifier`: build the message,
 * ask, perhaps ask again with recorded outputs added, validate, perhaps retry once, confirm the
 * findings, then review them. The stages share locals such as `readback`, `visibility`, `answer`,
 * `verdict` and `notes`, which lambdas change by reference, so their order matters. `visibility`
 * belongs to the last message built, and a repaired answer replaces `answer` and `verdict`
 * together. `ask` runs at most three times, because a format retry rules out a citation retry.
 */
#include "wendro/supervisor/gate/verifier_run.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/factory.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/supervisor/gate/citations.hpp"
#include "wendro/supervisor/gate/confirm.hpp"
#include "wendro/supervisor/gate/readback.hpp"
#include "wendro/supervisor/gate/reviews.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"
#include "wendro/supervisor/gate_answer/schema.hpp"
#include "wendro/supervisor/gate_answer/system_prompt.hpp"
#include "wendro/supervisor/gate_answer/validate.hpp"

namespace wendro::supervisor::gate {
namespace {

namespace ga = gate_answer;
using json = nlohmann::json;

// Starts with a newline because it is appended straight after the other blocks. It is added inside
// `build_message`, so a readback request carries it as well as the first one.
constexpr std::string_view kAnswerOnlyParagraph =
    "\nFor this answer-only request, distinguish a proposed design from a claim about current behavior. For the "
    "latter, judge the named operation including demonstrated calls; a sibling is not a witness unless the evidence "
    "also connects the requested operation. An explicit acknowledgment that a requested fact is not grounded is a "
    "limit, not an observed violation. Do not invent a corrective action to obtain unavailable evidence.";

// Limits both the outputs shown up front in step 4 and the ones picked from an answer in
// `choose_readback`.
constexpr std::size_t kMaxReadback = 3;

void run_info(const std::string& line) {
  if (config::info_logging_enabled()) log::write(log::Level::info, line);
}
void run_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

// For the log line only: {4, 9} gives "[4, 9]" and an empty list gives "[]".
std::string bracketed(const std::vector<std::uint64_t>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(numbers[i]);
  return out + "]";
}

// Drops a duplicate, or a number that arrives when three are already held, without telling the
// caller. The first numbers offered therefore win, in the order they came.
void add_unique(std::vector<std::uint64_t>& chosen, std::uint64_t n) {
  if (chosen.size() < kMaxReadback && std::find(chosen.begin(), chosen.end(), n) == chosen.end()) chosen.push_back(n);
}

bool has_ground(const VerifierRunInput& input, std::uint64_t n) {
  return std::any_of(input.grounds.begin(), input.grounds.end(), [&](const auto& g) { return g.first == n; });
}

// The outputs the verifier asks to read back, or infers it needs.
std::vector<std::uint64_t> choose_readback(const ga::VerifierAnswer& answer, const VerifierRunInput& input,
                                           const ga::UnseenOutputs& unseen) {
  std::vector<std::uint64_t> chosen;
  // An explicit request counts only while the verifier has not ruled PASS or GAPS. A JSON answer
  // says so with its READBACK verdict; the tag reader never sets that flag, so a tag answer
  // qualifies by having neither shapes nor gaps. In other cases the requested numbers are ignored
  // and the needs are inferred below.
  if (!answer.ruled && (answer.readback_verdict || (answer.shapes.empty() && answer.gaps.empty()))) {
    for (const std::uint64_t n : answer.readback) add_unique(chosen, n);
    if (!chosen.empty()) return chosen;
  }
  for (const auto& gap : answer.gaps) {
    if (chosen.size() >= kMaxReadback) return chosen;
    const auto* excerpts = std::get_if<ga::SourceExcerpts>(&gap.detail);
    // Only gaps that carry request and observation excerpts can point to an output; a plain gap
    // statement is skipped.
    if (excerpts == nullptr || !gap_quotes_request(gap, input)) continue;
    const std::string excerpt = quote_form(excerpts->observation);
    // A very short excerpt could occur in several outputs by chance, so it identifies none.
    if (ga::char_count(excerpt) < ga::kMinExcerptChars || input.grounds.empty()) continue;
    std::optional<std::uint64_t> only;
    std::size_t holders = 0;
    for (const auto& ground : input.grounds) {
      if (cut_view_contains(excerpt, input, ground)) {
        ++holders;
        only = ground.first;
      }
    }
    // The excerpt must fit exactly one output. With two holders it is ambiguous and nothing is
    // chosen, although `only` then holds the later one. The count is tested first, which also
    // guarantees that `only` has a value.
    if (holders == 1 && unseen.contains(*only)) add_unique(chosen, *only);
  }
  for (const auto& c : answer.conditions) {
    if (c.status != "unknown") continue;
    // Walks a comma-separated list. In "ledger, omitted:12" the first element is skipped, and the
    // second loses its 8-character prefix and yields 12, which is added if that output is unseen
    // and has a ground.
    std::string_view sources = c.sources;
    while (chosen.size() < kMaxReadback) {
      const std::size_t comma = sources.find(',');
      const std::string_view element = utf8::trim_space(sources.substr(0, comma));
      if (element.starts_with("omitted:")) {
        const auto n = ga::parse_unsigned_decimal(element.substr(8));
        if (n && unseen.contains(*n) && has_ground(input, *n)) add_unique(chosen, *n);
      }
      // Must come before `remove_prefix`: without a comma, npos + 1 wraps to 0, nothing would be
      // removed and the loop would not end.
      if (comma == std::string_view::npos) break;
      sources.remove_prefix(comma + 1);
    }
  }
  return chosen;
}

// Each part is collapsed on its own, so the newlines left in the result are the joints between
// parts. Quotes are searched in collapsed form, without newlines, so a quote can't match across
// two parts.
std::string joined_collapsed(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n";
    out += ga::collapse_whitespace(parts[i]);
  }
  return out;
}

ga::QuoteCorpora build_quote_corpora(const VerifierRunInput& input) {
  const ga::VerifierInput& in = input.blocks;
  const bool follow_up = in.scope == record::TurnClassification::FollowUp;
  // An output may be cited only if a ledger entry ends at its number without an error. Earlier
  // turns count only when this turn is a follow-up.
  auto successful = [&](std::uint64_t n) {
    auto in_list = [&](const auto& entries) {
      return std::any_of(entries.begin(), entries.end(),
                         [&](const record::LedgerEntry& e) { return e.last_sequence == n && !e.error; });
    };
    if (in_list(input.ledger.entries)) return true;
    if (follow_up) {
      for (const auto& earlier : input.ledger.history) {
        if (in_list(earlier.entries)) return true;
      }
    }
    return false;
  };
  std::vector<std::string_view> evidence{input.ground_truth.text};
  for (const auto& [n, text] : input.grounds) {
    if (successful(n)) evidence.push_back(text);
  }
  // The final message counts as evidence only if no action of this turn made a successful change.
  // After a change, a claim in that message needs support from the recorded outputs or the ground
  // truth.
  const bool changed = std::any_of(input.ledger.entries.begin(), input.ledger.entries.end(),
                                   [](const record::LedgerEntry& e) { return e.mutation && !e.error; });
  if (!changed) evidence.push_back(in.final_message);
  ga::QuoteCorpora corpora;
  corpora.evidence = joined_collapsed(evidence);
  corpora.request = joined_collapsed({in.original_request, in.task});
  std::vector<std::string_view> quotes;
  for (const auto& rule : in.remembered_rules) quotes.push_back(rule.original_quote);
  corpora.remembered_user_rules = joined_collapsed(quotes);
  std::vector<std::string_view> session_rules(in.session_rules.begin(), in.session_rules.end());
  corpora.session_rules = joined_collapsed(session_rules);
  corpora.final_message = ga::collapse_whitespace(in.final_message);
  return corpora;
}

bool run_text_blank(std::string_view text) { return utf8::trim_space(text).empty(); }

}  // namespace

// The presence of `schema` selects the encoding, so the system prompt must ask for the same one.
// `mode` and `condition_count` matter only to the JSON reader.
ReadVerifierAnswer read_verifier_answer(ga::VerifierMode mode, std::uint64_t condition_count,
                                        std::string_view system_prompt, std::string_view user_message,
                                        const config::LoadedConfig& config, std::stop_token cancel,
                                        const std::optional<json>& schema) {
  ReadVerifierAnswer out;
  if (schema) {
    auto reply = chat::ask_model_for_json_answer(system_prompt, user_message, schema, config, cancel, false,
                                                 chat::CompletionPurpose::gate);
    if (!reply) {
      out.answer.stop = ga::AnswerStop::failed;
      out.error = reply.error().to_string();
      return out;
    }
    // Text that is not JSON is no failed request: in verdict mode it becomes an answer without a
    // ruling, which goes on to validation.
    out.answer = ga::read_json_answer(reply->text, mode, condition_count);
    return out;
  }
  chat::TextRequest request{std::string(system_prompt), std::string(user_message), cancel,
                            chat::CompletionPurpose::gate};
  auto reply = chat::complete_to_text(request, config);
  if (!reply) {
    out.answer.stop = ga::AnswerStop::failed;
    out.error = reply.error().to_string();
    return out;
  }
  out.answer = ga::read_tag_answer(*reply);
  return out;
}

bool uses_tag_encoding(std::string_view model_name) {
  auto selection = lumolib::llm::ProviderFactory::get_provider_for_model(model_name);
  // Without a provider nothing can enforce a schema, so the answer is asked for as tag lines.
  if (!selection || !selection->provider) return true;
  return !selection->provider->supports_strict_schema(selection->model);
}

ga::VerifierReport run_completion_verifier(const config::LoadedConfig& config, std::stop_token cancel,
                                           const VerifierRunInput& input) {
  // 1.
  accounting::MechanicInterval interval = accounting::open_mechanic_interval(accounting::Mechanic::gate);
  Outcomes outcomes;
  const ga::VerifierInput& in = input.blocks;
  // 2.
  if (run_text_blank(in.task) || run_text_blank(in.final_message)) {
    // There is nothing to judge, so the run ends before any request, with no outcomes recorded.
    interval.close();
    return ga::indeterminate_verifier_report("input", "empty task or result", {});
  }
  // 3.
  const bool hand_back = is_hand_back_stop(in);
  // A hand-back stop takes precedence: the decision model's setting is then not even looked up,
  // and the later answer evaluation stays off.
  const bool answer_evidence =
      !hand_back && input.answer_only && decision_model_enabled(config, DecisionAsker::gate);
  const std::uint64_t condition_count = in.checklist.size();
  const ga::VerifierMode mode = hand_back ? ga::VerifierMode::hand_back : ga::VerifierMode::verdict;
  // 4.
  ShownText readback;
  if ((hand_back || answer_evidence) && !input.grounds.empty() && input.grounds.size() <= kMaxReadback) {
    // With one to three grounds all of them fit the limit, so the first message already shows
    // them. With four or more, `readback` stays empty until `choose_readback` picks some.
    readback = render_readback_evidence(input.ledger, input.grounds, grounds_sequences(input.grounds));
  }
  // 5.
  OutputVisibility visibility;
  auto build_message = [&] {
    // Recomputed before rendering, because the visibility list in the message and the `unseen` set
    // used later must both describe the outputs this message shows.
    visibility = classify_output_visibility(input, readback);
    std::string message = ga::render_verifier_input_blocks(in) + render_output_visibility(visibility.list) +
                          readback.text;
    if (answer_evidence) message += kAnswerOnlyParagraph;
    return message;
  };
  std::string user_message = build_message();
  run_debug("Verify-gate input:\n" + user_message);
  // 6.
  const std::string model = chat::effective_model_profile(config, false).name;
  // One flag sets both the prompt's encoding and whether a schema exists; `read_verifier_answer`
  // picks its reader by the latter, so the two can't drift apart.
  const bool tags = uses_tag_encoding(model);
  run_debug(fmt::format("Verify-gate wire mode: {} (model '{}')", tags ? "text" : "json", model));
  const std::string system_prompt = ga::build_verifier_system_prompt(tags, condition_count, hand_back);
  std::optional<json> schema;
  if (!tags) schema = ga::build_verifier_schema(condition_count, hand_back);
  auto ask = [&](std::string_view message) {
    return read_verifier_answer(mode, condition_count, system_prompt, message, config, cancel, schema);
  };
  // 7.
  ReadVerifierAnswer first = ask(user_message);
  // A failed first request is not repeated here; the run ends as indeterminate.
  if (first.answer.stop == ga::AnswerStop::failed) {
    run_info(fmt::format("Verify-gate verifier '{}' unavailable: {}", model, first.error));
    return ga::indeterminate_verifier_report("request", "verifier request failed before a usable report",
                                             std::move(outcomes));
  }
  run_debug(fmt::format("Verify-gate response ({}):\n{}", model, first.answer.raw_text));
  ga::VerifierAnswer answer = std::move(first.answer);
  // 8.
  const std::vector<std::uint64_t> chosen = choose_readback(answer, input, visibility.unseen);
  // This happens once: the second answer replaces the first, and outputs it asks for in turn are
  // not fetched. `readback` is replaced rather than extended, so the new message shows just the
  // chosen outputs, and rebuilding it also refreshes `visibility`.
  if (!chosen.empty()) {
    outcomes.emplace_back(record::MechanicOutcome::readback, 1);
    readback = render_readback_evidence(input.ledger, input.grounds, chosen);
    user_message = build_message();
    ReadVerifierAnswer again = ask(user_message);
    if (again.answer.stop == ga::AnswerStop::failed) {
      run_info(fmt::format("Verify-gate readback unavailable: {}", again.error));
      return ga::indeterminate_verifier_report("request", "recorded-output readback request failed",
                                               std::move(outcomes));
    }
    run_debug(fmt::format("Verify-gate readback {} response ({}):\n{}", bracketed(chosen), model,
                          again.answer.raw_text));
    answer = std::move(again.answer);
  }
  // 9.
  attribute_gap_sources(answer.gaps, input, readback);
  // The gaps have had their sources attributed just before, as in `take_repaired`; keep that
  // order, since validation reads the answer as it stands.
  ga::GateVerdict verdict =
      ga::validate_verifier_answer(answer, condition_count, visibility.unseen, hand_back, &collect_advisory_notes);
  // Names the phase to blame in the summary, and is used only if the verdict ends indeterminate.
  std::string stage = "protocol";
  const ga::QuoteCorpora corpora = build_quote_corpora(input);
  // 10.
  std::optional<std::string> repair_reason;
  // A pass is retried if a matched condition quotes nothing that can be found, an indeterminate
  // verdict for its own reason. A gaps verdict gets no format retry. A hand-back that stopped as
  // unverified is a proper answer, not a broken format.
  if (std::holds_alternative<ga::VerdictPass>(verdict)) {
    repair_reason = ga::find_uncited_matched_condition(answer.conditions, corpora);
  } else if (const auto* indeterminate = std::get_if<ga::VerdictIndeterminate>(&verdict)) {
    if (!(hand_back && answer.stop == ga::AnswerStop::unverified)) repair_reason = indeterminate->reason;
  }
  // A repaired answer replaces the old one and is validated afresh.
  auto take_repaired = [&](std::string_view kind, ga::VerifierAnswer repaired) {
    // Retries append a note to the unchanged `user_message`, so the current `readback` and
    // `visibility` still describe what the model saw.
    attribute_gap_sources(repaired.gaps, input, readback);
    run_debug(fmt::format("Verify-gate {} retry response ({}):\n{}", kind, model, repaired.raw_text));
    verdict = ga::validate_verifier_answer(repaired, condition_count, visibility.unseen, hand_back,
                                           &collect_advisory_notes);
    answer = std::move(repaired);
  };
  bool format_repaired = false;
  if (repair_reason) {
    outcomes.emplace_back(record::MechanicOutcome::format_repair, 1);
    // Set before the request, so even a retry that fails uses up the run's one repair.
    format_repaired = true;
    run_info(fmt::format("Verify-gate protocol invalid ({}); retrying format once", *repair_reason));
    ReadVerifierAnswer repaired = ask(user_message + ga::format_repair_note(condition_count, hand_back));
    if (repaired.answer.stop == ga::AnswerStop::failed) {
      run_info(fmt::format("Verify-gate format retry unavailable: {}", repaired.error));
      stage = "request";
      // Overwrites even a pass, since that pass rested on a condition without a citation.
      verdict = ga::VerdictIndeterminate{"format repair request failed before a usable report"};
    } else {
      take_repaired("format", std::move(repaired.answer));
    }
  }
  // 11.
  if (const auto* indeterminate = std::get_if<ga::VerdictIndeterminate>(&verdict)) {
    run_debug("Verify-gate protocol failure: " + indeterminate->reason);
  }
  // 12.
  std::vector<std::string> notes;
  std::uint64_t dropped = 0;
  bool was_gaps = false;
  auto confirm = [&] {
    notes = collect_advisory_notes(answer, visibility.unseen);
    // Must be read before `verdict` is moved into `confirm_findings`, which may return another
    // kind.
    was_gaps = std::holds_alternative<ga::VerdictGaps>(verdict);
    const std::size_t before = notes.size();
    verdict = confirm_findings(std::move(verdict), answer, input, notes);
    // Counts the notes that confirmation added: 2 before and 5 after means 3 dropped. The unsigned
    // subtraction relies on `confirm_findings` never removing notes. A second `confirm` starts all
    // three values afresh.
    dropped = notes.size() - before;
  };
  confirm();
  // 13.
  if (was_gaps && !format_repaired && std::holds_alternative<ga::VerdictIndeterminate>(verdict) &&
      needs_quote_repair(answer, input)) {
    // Reached when confirmation left nothing of a gaps verdict and the cause is a missing quote of
    // the request.
    outcomes.emplace_back(record::MechanicOutcome::quote_repair, 1);
    run_info("Verify-gate finding quotes no words of the request; retrying citation once");
    ReadVerifierAnswer repaired = ask(user_message + std::string(ga::kCitationViolationNote));
    if (repaired.answer.stop == ga::AnswerStop::failed) {
      // Unlike a failed format retry, this keeps the verdict and notes of the first confirmation.
      run_info(fmt::format("Verify-gate citation retry unavailable: {}", repaired.error));
    } else {
      take_repaired("citation", std::move(repaired.answer));
      confirm();
    }
  }
  // 14.
  const bool gaps_unconfirmed = was_gaps && std::holds_alternative<ga::VerdictIndeterminate>(verdict);
  // Validation had accepted the findings but the evidence did not bear them out, so the summary
  // should not blame the protocol.
  if (gaps_unconfirmed) stage = "evidence";
  // 15 to 17.
  refute_findings(config, verdict, answer, in.checklist, user_message, notes, outcomes);
  // Works on the verdict and notes as `refute_findings` left them.
  review_conditions(config, verdict, answer, input, corpora, {hand_back, gaps_unconfirmed}, user_message, notes,
                    outcomes);
  // An indeterminate verdict has nothing to weigh against the evidence, so it skips this step.
  if (answer_evidence &&
      (std::holds_alternative<ga::VerdictGaps>(verdict) || std::holds_alternative<ga::VerdictPass>(verdict))) {
    evaluate_answer_evidence(config, cancel, verdict, input, notes, stage);
  }
  // 18.
  ga::VerifierReport report;
  // The reason has to be read here, before `verdict` is moved into the report.
  if (const auto* indeterminate = std::get_if<ga::VerdictIndeterminate>(&verdict)) {
    report.summary = ga::indeterminate_summary(stage, indeterminate->reason);
  }
  // Recorded even when the count is zero, unlike the retry outcomes, which appear only if the
  // retry took place.
  outcomes.emplace_back(record::MechanicOutcome::dropped_findings, dropped);
  report.verdict = std::move(verdict);
  report.notes = std::move(notes);
  report.outcomes = std::move(outcomes);
  return report;
}

}  // namespace wendro::supervisor::gate
