/*
 * Builds the JSON that shows lessons and transcript messages to the models, and reads message
 * handles back into positions. A handle such as M3 is the message's one-based place in the whole
 * transcript, so building and citing must use the same unfiltered transcript. Both item builders
 * share one evidence test and one limit per message.
 */
#include "wendro/supervisor/learning/evolution/synthesize/evidence.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/extract_transcript.hpp"

namespace wendro::evolution {

using nlohmann::json;

namespace {

// The first `limit` characters (Unicode scalar values) and how many they are.
std::pair<std::string, std::size_t> first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t at = 0;
  // Steps over a lead byte and then its continuation bytes (10xxxxxx), so a cut never splits a
  // character: "é" is two bytes but counts as one.
  while (at < text.size() && count < limit) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++count;
  }
  return {std::string(text.substr(0, at)), count};
}

json evidence_item(std::size_t position, const record::Message& message, std::string content) {
  return json{{"id", "M" + std::to_string(position)}, {"role", message.role}, {"content", std::move(content)}};
}

}  // namespace

json scope_basis_json_value(const ScopeBasis& basis) {
  // The session count is the number of entries in sources; the source names themselves are not
  // sent.
  return json{{"projects", basis.projects},
              {"domains", basis.domains},
              {"session_count", basis.sources.size()},
              {"total_use_count", basis.total_use_count},
              {"universal", basis.universal}};
}

json user_rule_provenance_json_value(const memory::UserRuleProvenance& provenance) {
  auto text = codec::to_json_text(provenance);
  if (!text) return json::object();
  // Parsing runs without exceptions, so a failure to encode or to parse gives an empty object.
  json value = json::parse(*text, nullptr, false);
  return value.is_discarded() ? json::object() : value;
}

json source_memory_json_value(const memory::Lesson& lesson, std::string_view session_source, bool store_mode) {
  const std::string id = memory::lesson_file_stem(lesson);
  if (lesson.memory_type == "preference")
    return json{{"id", id}, {"type", "preference"}, {"content", lesson.content}, {"scope", "global"}};
  // In store mode no lesson is marked as coming from the current session, even when its source
  // matches.
  return json{{"id", id},
              {"type", lesson.memory_type},
              {"source", lesson.source},
              {"current_session", !store_mode && lesson.source == session_source},
              {"user_rule", lesson.user_rule ? user_rule_provenance_json_value(*lesson.user_rule) : json(nullptr)},
              {"content", lesson.content},
              {"scope", lesson.scope},
              {"project", lesson.project},
              {"domain", memory::plain_role_name(lesson.role)},
              {"outcome", std::string(memory::outcome_name(lesson.outcome))},
              {"evidence", lesson.evidence}};
}

bool is_evidence_message(const record::Message& message) {
  if (message.role == "user") return session::is_user_request_message(message);
  if (message.role == "tool") return !supervisor::learning::is_supervisor_denial_message(message);
  return false;
}

json transcript_evidence_items(const std::vector<record::Message>& transcript) {
  json items = json::array();
  std::size_t used = 0;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    const record::Message& message = transcript[i];
    if (!is_evidence_message(message) || used >= kEvidenceBudget) continue;
    // An item gets at most 4000 characters and no more than the budget has left: after 15000 used,
    // the next gets 1000. Skipped messages still use up a position, so handles can have gaps.
    auto [taken, count] = first_characters(message.content, std::min(kEvidenceItemLimit, kEvidenceBudget - used));
    used += count;
    items.push_back(evidence_item(i + 1, message, std::move(taken)));
  }
  return items;
}

json cited_evidence_items(const std::vector<record::Message>& transcript, const std::set<std::uint64_t>& positions) {
  json items = json::array();
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    // Cited items come out in transcript order and have no shared budget. A position outside the
    // transcript, or one of a message that is not evidence, gives nothing.
    if (!positions.contains(i + 1) || !is_evidence_message(transcript[i])) continue;
    items.push_back(evidence_item(i + 1, transcript[i], first_characters(transcript[i].content, kEvidenceItemLimit).first));
  }
  return items;
}

void add_cited_message_index(std::string_view prefix, std::string_view entry, std::set<std::uint64_t>& positions) {
  if (!entry.starts_with(prefix) || entry.size() <= prefix.size()) return;
  std::string_view rest = entry.substr(prefix.size());
  // One plus sign is accepted, since from_chars would refuse it: with prefix "M", both "M12" and
  // "M+12" give 12, while "M++12" fails the digit check.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return;
  for (char c : rest)
    if (c < '0' || c > '9') return;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // A number too large for 64 bits is dropped rather than wrapped or clamped.
  if (ec != std::errc() || end != rest.data() + rest.size()) return;
  positions.insert(value);
}

}  // namespace wendro::evolution
