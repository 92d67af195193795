/*
 * Answers the handlers' questions from the live session, the installed hooks and the current
 * session id. Booking answers and rendering a plan install the given id for the length of the
 * call, while the standing-context texts read the id already installed by the caller. The document
 * request keeps state on the session, a reload flag it consumes and a set of names already asked
 * for, so its result depends on earlier events.
 */
#include "wendro/session/handler_helpers.hpp"

#include <utf8proc.h>

#include <array>
#include <set>

#include "wendro/config/text.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {

namespace {

void book_answers(const SessionHooks& hooks, const std::string& session_id, DecisionAsker asker,
                  std::uint64_t count) {
  if (!hooks.count_decision_answers) return;
  with_session_id(session_id, [&] { hooks.count_decision_answers(asker, count); });
}

// Full Unicode lower case (invalid bytes become U+FFFD).
std::string lower_case(std::string_view text) {
  std::u32string chars;
  for (char32_t c : utf8::to_scalars(text)) {
    if (c == 0x130) {
      chars += U"i\u0307";  // the one unconditional mapping to two characters
    } else {
      chars.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return utf8::encode(chars);
}

bool standing_text(const record::Message& message, const std::set<std::string, std::less<>>& skills) {
  const std::string_view content = message.content;
  if (config::trim_unicode_space(content).empty()) return false;
  if (message.role == "system") return true;
  if (message.role != "user") return false;
  const std::string_view opened = config::trim_unicode_space_start(content);
  if (opened.starts_with("<instructions>")) return true;
  constexpr std::string_view kSkill = "<skill name=\"";
  if (!opened.starts_with(kSkill)) return false;
  const std::string_view rest = opened.substr(kSkill.size());
  // For a block that opens with name="lint" the rest starts at lint, the quote is found at index 4
  // and the name is lint; without a closing quote the message does not count.
  const auto close = rest.find('"');
  return close != std::string_view::npos && skills.count(rest.substr(0, close)) != 0;
}

}  // namespace

std::optional<DecisionAsker> parse_client_decision_asker(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, DecisionAsker>, 4> kAskers{{
      {"skills", DecisionAsker::skills},
      {"capabilities", DecisionAsker::capabilities},
      {"taps", DecisionAsker::taps},
      {"compression", DecisionAsker::compression},
  }};
  for (const auto& [text, asker] : kAskers) {
    if (text == name) return asker;
  }
  return std::nullopt;
}

void count_client_decision_answers(const SessionHooks& hooks, const std::string& session_id,
                                   const std::map<std::string, std::uint64_t>& judged) {
  for (const auto& [name, count] : judged) {
    if (auto asker = parse_client_decision_asker(name)) book_answers(hooks, session_id, *asker, count);
  }
}

void count_compression_answers(const SessionHooks& hooks, const std::string& session_id, std::uint64_t count) {
  book_answers(hooks, session_id, DecisionAsker::compression, count);
}

bool needs_lesson_extraction(const SessionHooks& hooks, const LiveSession& session, bool ended) {
  if (!ended) return false;
  const bool unread = hooks.in_unread_set && hooks.in_unread_set(session.id);
  const bool retry_waiting = hooks.compact_retry_waiting && hooks.compact_retry_waiting(session.id);
  // Unread work with no retry waiting decides at once, even when this turn has already been
  // extracted.
  if (unread && !retry_waiting) return true;
  if (session.data.turn.learning_extracted) return false;
  // A waiting retry without unread work gives false. When both hold or neither does, new messages
  // decide: with idle_extracted_messages at 10, a session of 12 messages gives true and one of 10
  // gives false.
  return (!retry_waiting || unread) && session.data.messages.size() > session.data.idle_extracted_messages;
}

std::string render_plan_for_session(const std::string& session_id) {
  return with_session_id(session_id, [] { return render_live_plan().value_or("No active plan"); });
}

std::string standing_context_texts(const std::vector<record::Message>& messages) {
  std::set<std::string, std::less<>> skills;
  // Outside a session scope the skill set stays empty, so no skill block counts, while system and
  // instruction messages still do.
  if (auto id = current_session_id()) {
    for (auto& name : session_active_skills(*id)) skills.insert(std::move(name));
  }
  std::string out;
  for (const auto& message : messages) {
    if (!standing_text(message, skills)) continue;
    // standing_text rejects blank messages, so out is empty only before the first text and no
    // doubled separator arises.
    if (!out.empty()) out += "\n\n";
    out += config::trim_unicode_space(message.content);
  }
  return out;
}

bool event_allows_effect(const record::AllowedEffects& effects, std::string_view event, std::string_view word) {
  return record::effect_allowed(effects, event, word);
}

bool is_secret_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  // The folders are cut off first: conf/Prod.PEM gives prod.pem and matches, while
  // secrets/readme.md gives readme.md and does not.
  const std::string name = lower_case(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::string_view n = name;
  return n.starts_with(".env") || n.ends_with(".pem") || n.ends_with(".key") ||
         n.find("secret") != std::string_view::npos || n.find("credential") != std::string_view::npos;
}

void request_document_reads(LiveSession& session, bool inject_enabled, std::string_view event_name,
                            std::vector<std::string>& read) {
  // Returning here leaves the reload flag set, so the reload waits for an event on which the agent
  // accepts reads.
  if (!inject_enabled || !event_allows_effect(session.data.allowed_effects, event_name, "read")) return;
  InjectState& inject = session.inject;
  std::vector<std::string> candidates;
  if (inject.reload) {
    inject.reload = false;
    candidates.assign(session.data.inject.loaded.begin(), session.data.inject.loaded.end());
    candidates.emplace_back("**/AGENTS.md");
    candidates.emplace_back("**/CLAUDE.md");
  }
  std::set<std::string> gathered;
  if (inject.corpus) {
    const InjectCorpus& corpus = *inject.corpus;
    for (const auto& [path, document] : corpus.documents) {
      // References are followed below the limit only: with max_depth 2, documents at depth 0 and 1
      // are searched and one at depth 2 is not.
      if (document.depth >= corpus.max_depth) continue;
      for (const DocReference& reference : document.references) {
        // The candidates are alternatives, and one that is already present settles the reference.
        if (first_present_key(corpus.documents, reference.candidates)) continue;
        for (const auto& name : reference.candidates) {
          if (corpus.missing.count(name) || corpus.rejected.count(name)) continue;
          if (gathered.insert(name).second) candidates.push_back(name);
        }
      }
    }
  }
  for (auto& name : candidates) {
    // Tested before the insert below, so a name skipped here is not recorded as requested.
    if (is_secret_file_name(name)) continue;
    // The set lives on the session, so a name still in it is not asked for again on a later event;
    // the insert also removes duplicates between the reload names and the references.
    if (!inject.requested.insert(name).second) continue;
    read.push_back(std::move(name));
  }
}

}  // namespace wendro::session
