/*
 * Ties a lesson's user_rule to the lesson that carries it, and derives the copy of the lesson that
 * one project gets to see. check_user_rule_provenance establishes the agreement between the two,
 * and validate_user_rule_statement builds on it without testing everything again. Two entries in
 * the provenance's extra map steer the outcome: stated_in, an object keyed by project with one
 * further statement each, and portable_summary, a string compared with the content. A lesson
 * without a user_rule passes the check and is handed out unchanged.
 */
#include "wendro/memory/provenance.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::memory {

namespace {

constexpr std::string_view kStatedIn = "stated_in";
constexpr std::string_view kPortableSummary = "portable_summary";

bool provenance_filled(const UserRuleProvenance& p) {
  return !utf8::trim_space(p.quote).empty() && !utf8::trim_space(p.content).empty() && !p.session.empty() &&
         !p.message_id.empty();
}

bool known_scope(std::string_view scope) { return scope == "scoped" || scope == "global"; }

const codec::JsonValue* stated_in_of(const UserRuleProvenance& p) {
  auto it = p.extra.find(std::string(kStatedIn));
  return it == p.extra.end() ? nullptr : &it->second;
}

}  // namespace

Status check_user_rule_provenance(const Lesson& lesson) {
  if (!lesson.user_rule) return {};
  const UserRuleProvenance& p = *lesson.user_rule;
  if (!provenance_filled(p)) return fail("user_rule requires non-empty quote, session, message_id and content");
  // The provenance repeats these fields, so changing the lesson alone makes the check fail until
  // both sides agree again.
  if (lesson.memory_type != "learning" || p.content != lesson.content || p.scope != lesson.scope ||
      p.project != lesson.project || p.role != lesson.role || !known_scope(p.scope)) {
    return fail("user_rule no longer matches the verified content, type or scope");
  }
  const codec::JsonValue* stated = stated_in_of(p);
  if (!stated) return {};
  if (lesson.scope != "global") return fail("user_rule stated_in requires a global rule");
  if (!stated->get().is_object()) return fail("user_rule stated_in must be an object");
  for (const auto& [key, value] : stated->get().items()) {  // nlohmann keeps object keys sorted
    auto statement = codec::read_value<UserRuleProvenance>(value);
    if (!statement) return fail(fmt::format("user_rule stated_in for {}: {}", key, statement.error().outermost()));
    if (!provenance_filled(*statement)) {
      return fail("user_rule requires non-empty quote, session, message_id and content");
    }
    // A statement carrying its own stated_in is rejected, which keeps the nesting one level deep.
    // The key must equal the statement's project because lookups go by key while the view takes
    // its project from the statement.
    if (key.empty() || key != statement->project || !known_scope(statement->scope) || stated_in_of(*statement)) {
      return fail(fmt::format("user_rule stated_in does not match the statement for {}", key));
    }
  }
  return {};
}

bool user_rule_stated_in_project(const Lesson& lesson, std::string_view project) {
  if (!lesson.user_rule) return true;
  if (project.empty()) return false;
  if (lesson.project == project) return true;
  const codec::JsonValue* stated = stated_in_of(*lesson.user_rule);
  return stated && stated->get().is_object() && stated->get().contains(std::string(project));
}

bool is_portable_global_rule(const Lesson& lesson) {
  if (lesson.scope != "global" || !lesson.user_rule) return false;
  auto it = lesson.user_rule->extra.find(std::string(kPortableSummary));
  // Comparing with the content, rather than testing for the key, ends portability as soon as the
  // content changes; record_portable_summary has to run again after such a change.
  return it != lesson.user_rule->extra.end() && it->second.get().is_string() &&
         it->second.get().get_ref<const std::string&>() == lesson.content;
}

void record_portable_summary(Lesson& lesson) {
  if (!lesson.user_rule) return;
  lesson.user_rule->extra[std::string(kPortableSummary)] = codec::JsonValue(nlohmann::json(lesson.content));
}

std::optional<Lesson> validate_user_rule_statement(const Lesson& lesson, std::string_view project) {
  if (user_rule_stated_in_project(lesson, project)) {
    if (!lesson.user_rule) return lesson;
    if (lesson.project == project) {
      Lesson own = lesson;
      // The home project gets its own statement without those made in other projects.
      own.user_rule->extra.erase(std::string(kStatedIn));
      return own;
    }
    const codec::JsonValue* stated = stated_in_of(*lesson.user_rule);
    // at() throws on a missing key; user_rule_stated_in_project has already established that
    // stated_in is an object holding this project.
    auto statement = codec::read_value<UserRuleProvenance>(stated->get().at(std::string(project)));
    if (!statement) return std::nullopt;  // only lessons that passed the check come here
    // Fields not copied here, such as title, tags and related, keep their defaults in the view.
    Lesson view;
    view.content = lesson.content;
    view.memory_type = lesson.memory_type;
    view.confidence = lesson.confidence;
    view.scope = lesson.scope;
    view.created = lesson.created;
    view.importance = lesson.importance;
    view.use_count = lesson.use_count;
    view.path = lesson.path;
    view.project = statement->project;
    view.role = statement->role;
    view.source = statement->session;
    const std::string prefix = fmt::format("session://{}/message/", statement->session);
    for (const auto& e : lesson.evidence) {
      if (e.starts_with(prefix)) view.evidence.push_back(e);
    }
    // The statement may be worded differently or have another scope. Taking both from the lesson
    // makes the view satisfy the equalities that check_user_rule_provenance demands.
    statement->content = lesson.content;
    statement->scope = lesson.scope;
    view.user_rule = std::move(*statement);
    return view;
  }
  if (is_portable_global_rule(lesson)) {
    Lesson view;
    view.content = lesson.content;
    view.scope = lesson.scope;
    view.created = lesson.created;
    view.confidence = lesson.confidence;
    view.importance = lesson.importance;
    view.use_count = lesson.use_count;
    // Retrieval tests for this type to match an archived hit's content again. Project, path,
    // evidence and user_rule stay unset, so the view does not tell where the rule was stated.
    view.memory_type = "preference";
    view.portable = true;
    return view;
  }
  return std::nullopt;
}

}  // namespace wendro::memory
