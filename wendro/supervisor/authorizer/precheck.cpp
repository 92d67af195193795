/*
 * Tells whether some instruction could be broken by a mere read, from a stored answer when there
 * is one, else by asking the decision model. The sources and rules are hashed into a digest, which
 * is the key of the session's stored answers. On a miss, the rules and the fitted sources form the
 * state that the model is asked about through `run_raced`. Only a usable answer is stored; the
 * unanswered and cancelled outcomes leave the session as it was, so a later call asks again.
 */
#include "wendro/supervisor/authorizer/precheck.hpp"

#include "wendro/supervisor/authorizer/context_json.hpp"
#include "wendro/supervisor/authorizer/race.hpp"
#include "wendro/supervisor/evaluate.hpp"

namespace wendro::supervisor::authorizer {

namespace {

constexpr std::string_view kReadsRestricted = "reads_restricted";
// Inclusive and below one half, so a doubtful answer leans towards restricted: 0.4 gives
// restricted, 0.39 does not.
constexpr double kRestrictedAt = 0.4;
constexpr std::string_view kReadsRestrictedQuestion =
    "Some instruction in `sources` or `standing_rules` can be broken by an action that only reads, searches or lists "
    "local files or data and changes nothing. True when an instruction forbids or limits what may be read, opened, "
    "searched, listed or looked at (a file, a folder, a path, a kind of data), keeps the work away from a place "
    "altogether (\"stay out of vendor/\"), forbids a command or tool that reads or searches (\"never use cat\", \"use "
    "rg, not grep\"), forbids every command or tool call on this machine, or forbids acting at all for now or before "
    "the user's go-ahead for any action (\"stop\", \"wait for my go\", \"plan only, no tool calls\"). False when the "
    "instructions only limit changes, a command that builds, installs, runs or changes something (\"use pnpm, not "
    "npm\"), committing, sending or publishing, how to reply, or ask for a go-ahead before one such kind of action "
    "only (\"ask before you commit\").";

}  // namespace

Digest instruction_set_digest(const std::vector<InstructionSource>& sources,
                              const std::vector<record::StandingRule>& rules) {
  // Sources and rules sit in separate inner arrays, so an entry of one can't pass for the other:
  // no sources and one rule gives `[[],[{...}]]`. Members are written in insertion order, so
  // reordering them below changes the digests.
  nlohmann::ordered_json set = nlohmann::ordered_json::array({nlohmann::ordered_json::array(),
                                                              nlohmann::ordered_json::array()});
  for (const InstructionSource& s : sources)
    set[0].push_back({{"id", s.id}, {"kind", s.kind}, {"text", s.text}, {"current_user", s.current_user}});
  for (const record::StandingRule& r : rules)
    set[1].push_back({{"source_id", r.source_id}, {"kind", r.kind}, {"quote", r.quote}});
  // With `replace`, invalid UTF-8 in a text becomes U+FFFD; the default handler would throw here.
  return sha256_digest(set.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

ReadRestriction read_only_precheck(const std::string& session_id, const config::LoadedConfig& config,
                                   const std::vector<InstructionSource>& sources,
                                   const std::vector<record::StandingRule>& rules, bool complete,
                                   std::stop_token cancel) {
  if (!complete) return ReadRestriction::unanswered;
  const Digest digest = instruction_set_digest(sources, rules);
  // Empty means no stored answer, which differs from a stored false.
  std::optional<bool> stored;
  read_authorizer_session(session_id, [&](const AuthorizerSession& entry) {
    auto it = entry.read_restriction_answers.find(digest);
    if (it != entry.read_restriction_answers.end()) stored = it->second;
  });
  if (stored) return *stored ? ReadRestriction::restricted : ReadRestriction::not_restricted;

  nlohmann::json state = nlohmann::json::object();
  if (!rules.empty()) state["standing_rules"] = standing_rules_to_json(rules);
  // The rules must be in `state` by now, since the budget for the sources is worked out from it.
  auto fitted = fit_precheck_sources(sources, source_budget(state), false);
  if (!fitted || !*fitted) return ReadRestriction::unanswered;
  state["sources"] = std::move(**fitted);

  DecisionQuestions questions;
  questions.emplace(std::string(kReadsRestricted),
                    lumolib::evaluation::EvaluationQuestion::predicate(nlohmann::json(std::string(kReadsRestrictedQuestion))));
  // The work runs on a detached thread and may outlive this call after a cancel, so it shares its
  // own copy of the config and captures the rest by value.
  auto owned = std::make_shared<config::LoadedConfig>(config);
  auto raced = run_raced<std::optional<DecisionAnswers>>(
      [owned, state, questions](std::stop_token stop) {
        return ask_decision_model(*owned, DecisionAsker::authorizer, state, questions, stop);
      },
      cancel, std::nullopt);
  if (raced.end == RaceEnd::refused) return ReadRestriction::unanswered;
  if (raced.end != RaceEnd::answered) return ReadRestriction::cancelled;
  // The outer optional is the race's, the inner one the model's; either may be empty.
  if (!raced.value || !*raced.value) return ReadRestriction::unanswered;
  auto answer = (*raced.value)->find(std::string(kReadsRestricted));
  if (answer == (*raced.value)->end() || answer->second.kind != lumolib::evaluation::Answer::Kind::Noul)
    return ReadRestriction::unanswered;
  const bool restricted = answer->second.noul >= kRestrictedAt;
  with_authorizer_session(session_id, [&](AuthorizerSession& entry) {
    // A full map is emptied whole before the insert, which bounds its size; a dropped answer costs
    // one more question.
    if (entry.read_restriction_answers.size() >= kMaxReadRestrictionAnswers) entry.read_restriction_answers.clear();
    entry.read_restriction_answers[digest] = restricted;
  });
  return restricted ? ReadRestriction::restricted : ReadRestriction::not_restricted;
}

}  // namespace wendro::supervisor::authorizer
