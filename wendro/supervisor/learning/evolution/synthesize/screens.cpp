/*
 * Checks and normalises what a model proposes for a generated artifact: its body, file names,
 * kind, effect, scope, and the capabilities, servers and records it refers to. The functions keep
 * no shared state and work on their arguments, apart from the HOME lookup and the random part of a
 * new id. Those that return a Status stop at the first problem and name it, while the parsing and
 * lookup helpers return an empty optional when nothing matches. Scope comes from the cited lessons
 * on the store side, and from the session's project and role on the session side.
 */
#include "wendro/supervisor/learning/evolution/synthesize/screens.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "wendro/core/random.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::evolution {

namespace {

// An empty text is blank too, since all_of holds for an empty range.
bool is_blank_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::string trimmed_copy(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Refuses a body that contains a session handle or the home directory, both as plain substrings.
// An empty home would be found in every body and "/" in nearly every one, so these two values skip
// the path test.
Status check_skill_body(std::string_view body, std::string_view home) {
  if (body.find("session://") != std::string_view::npos)
    return fail("generated skill body cites session evidence handles");
  if (!home.empty() && home != "/" && body.find(home) != std::string_view::npos)
    return fail("generated skill body embeds a machine-local path");
  return {};
}

// HOME may be unset, and a string_view must not be built from a null pointer; the empty view turns
// the path test off.
Status check_skill_body(std::string_view body) {
  const char* home = std::getenv("HOME");
  return check_skill_body(body, home ? std::string_view(home) : std::string_view());
}

// Ignores case by raising ASCII letters to upper case before the search, so "openai_api_key=" is
// found as well. New markers have to be written in upper case or they will never match.
bool contains_generated_secret_marker(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers{"BEGIN PRIVATE KEY", "BEGIN OPENSSH PRIVATE KEY",
                                                            "AWS_SECRET_ACCESS_KEY=", "ANTHROPIC_API_KEY=",
                                                            "OPENAI_API_KEY="};
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view marker) { return upper.find(marker) != std::string::npos; });
}

// Accepts one path component and nothing that could lead to another directory: "run.sh" passes,
// "../run.sh" and "C:run.sh" do not.
bool is_plain_script_name(std::string_view name) {
  if (is_blank_text(name) || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // A drive or network prefix ("C:") and NUL never form a plain component.
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return true;
}

Status check_artifact_file_name(std::string_view name) {
  if (!is_plain_script_name(name)) return fail(fmt::format("invalid generated artifact file name '{}'", name));
  return {};
}

// Keeps ASCII letters in lower case and digits, turns spaces, dashes and underscores into dashes
// and drops everything else: "My Tool_v2!" becomes "my-tool-v2". Runs of separators are not
// merged, so "a - b" gives "a---b".
std::string artifact_slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Counts characters written, not read, and applies before the outer dashes are cut, so the
    // result may be shorter than 36.
    if (out.size() == 36) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == ' ' || c == '-' || c == '_') {
      out += '-';
    }
  }
  // Nothing but dashes, or nothing at all, is left for a name such as "!!!"; the fixed word keeps
  // the slug from being empty.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "behavior";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Joins the slug and the first eight hex digits of a random UUID, in lower case and without
// dashes, for example "evo-my-tool-v2-1a2b3c4d". The digits tell apart proposals with equal names.
std::string new_artifact_id(std::string_view proposal_name) {
  std::string hex;
  for (char c : random::uuid_v4())
    if (c != '-' && hex.size() < 8) hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return fmt::format("evo-{}-{}", artifact_slug(proposal_name), hex);
}

std::string generated_artifact_name(std::string_view proposal_name, std::string_view id) {
  // Takes the last six characters of the id, so "…-1a2b3c4d" ends the name in "2b3c4d". The size
  // test keeps the unsigned subtraction from wrapping for shorter ids, which are used whole.
  return fmt::format("evolved-{}-{}", artifact_slug(proposal_name), id.substr(id.size() >= 6 ? id.size() - 6 : 0));
}

// Narrows the scope to a project or a domain only if the non-global lessons agree on exactly one.
// Two lessons from project p1 with different roles give project p1 and no domain. Global lessons
// have no say.
ArtifactScope store_admitted_scope(const std::vector<memory::Lesson>& cited) {
  std::set<std::string> projects;
  std::set<std::string> domains;
  bool any = false;
  for (const memory::Lesson& lesson : cited) {
    if (lesson.scope == "global") continue;
    any = true;
    if (!lesson.project.empty()) projects.insert(lesson.project);
    std::string domain = plain_role_name(lesson.role);
    if (!domain.empty()) domains.insert(std::move(domain));
  }
  ArtifactScope scope;
  if (!any) return scope;
  if (projects.size() == 1) scope.project = *projects.begin();
  if (domains.size() == 1) scope.domain = *domains.begin();
  return scope;
}

// The quote must occur word for word, case included, within a single user request message; text
// from other messages doesn't count.
bool scope_quote_stated_by_user(const EvolutionProposal& proposal, const std::vector<record::Message>& transcript) {
  if (!proposal.explicit_scope_quote) return false;
  const std::string quote = trimmed_copy(*proposal.explicit_scope_quote);
  // Searching for an empty string succeeds in any message, so a blank quote has to be turned down
  // first.
  if (quote.empty()) return false;
  return std::any_of(transcript.begin(), transcript.end(), [&](const record::Message& m) {
    return session::is_user_request_message(m) && m.content.find(quote) != std::string::npos;
  });
}

// Starts from the session's own project and role and drops either limit only if the proposal asks
// for "global" and that is backed by a user quote or by purely global citations. A cited global
// user rule keeps the project limit but not the domain limit: with a stated quote and both set to
// "global", such a citation leaves the project set and the domain open.
ArtifactScope session_admitted_scope(const EvolutionProposal& proposal, const std::vector<memory::Lesson>& cited,
                                     bool quote_stated, std::string_view project, std::string_view role) {
  const bool all_global =
      std::all_of(cited.begin(), cited.end(), [](const memory::Lesson& l) { return l.scope == "global"; });
  const bool stated = quote_stated || all_global;
  const bool blocked = std::any_of(cited.begin(), cited.end(), [](const memory::Lesson& l) {
    return l.scope == "global" && l.user_rule.has_value();
  });
  ArtifactScope scope;
  if (!(stated && !blocked && proposal.scope_project == "global")) scope.project = std::string(project);
  if (!(stated && proposal.scope_domain == "global")) scope.domain = plain_role_name(role);
  return scope;
}

// The text must equal a kind's name exactly. A new kind has to be added to this list to be
// recognised.
std::optional<ArtifactKind> parse_artifact_kind(std::string_view text) {
  for (ArtifactKind kind : {ArtifactKind::skill, ArtifactKind::pipe, ArtifactKind::guard, ArtifactKind::hook,
                            ArtifactKind::validator, ArtifactKind::guidance})
    if (kind_name(kind) == text) return kind;
  return std::nullopt;
}

// The name is checked before the kind is looked at, so an unknown effect fails even where the kind
// would override it. Only a skill keeps the proposed effect: a hook that claims "advisory" still
// comes out as effectful.
Result<ArtifactEffect> resolve_effect_class(ArtifactKind kind, std::string_view effect) {
  std::optional<ArtifactEffect> parsed;
  for (ArtifactEffect e : {ArtifactEffect::advisory, ArtifactEffect::observational, ArtifactEffect::effectful})
    if (effect_name(e) == effect) parsed = e;
  if (!parsed) return fail(fmt::format("unsupported effect class '{}'", effect));
  switch (kind) {
    case ArtifactKind::skill: return *parsed;
    case ArtifactKind::guidance: return ArtifactEffect::advisory;
    default: return ArtifactEffect::effectful;
  }
}

// A matching id is not enough; a record of another kind or scope is treated as not found, so an
// artifact can't supersede it.
std::optional<std::string> existing_superseded_id(std::string_view id, const std::vector<EvolutionRecord>& records,
                                                  ArtifactKind kind, const ArtifactScope& scope) {
  for (const EvolutionRecord& record : records)
    if (record.id == id && record.kind == kind && record.scope == scope) return record.id;
  return std::nullopt;
}

// Ids without a match are dropped silently instead of failing the proposal; the order of the
// others is kept.
std::vector<std::string> resolve_superseded_ids(const std::vector<std::string>& ids,
                                                const std::vector<EvolutionRecord>& records, ArtifactKind kind,
                                                const ArtifactScope& scope) {
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (auto found = existing_superseded_id(id, records, kind, scope)) out.push_back(std::move(*found));
  return out;
}

Status check_capability_references(const EvolutionProposal& proposal, ArtifactKind kind,
                                   const std::vector<std::string>& capabilities,
                                   const std::vector<std::string>& mcp_servers) {
  // The match rule of a guard or hook names a capability as well, so it goes through the same test
  // as the `when` entries.
  std::vector<std::string> entries = proposal.when;
  if ((kind == ArtifactKind::guard || kind == ArtifactKind::hook) && proposal.match_rule)
    entries.push_back(*proposal.match_rule);
  for (const std::string& entry : entries) {
    std::string_view rest = entry;
    while (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    // Reduces an entry to its bare name: "+Bash(git *)" loses its sign and everything from the
    // parenthesis on, leaving "Bash". Without a parenthesis, find returns npos and substr keeps
    // the whole text.
    std::string name = trimmed_copy(rest);
    name = trimmed_copy(std::string_view(name).substr(0, name.find('(')));
    // An entry with no name left, such as "+" or "(x)", is refused like an unknown capability.
    if (name.empty() || std::find(capabilities.begin(), capabilities.end(), name) == capabilities.end())
      return fail(fmt::format("generated artifact references unavailable capability '{}'", name));
  }
  for (const std::string& server : proposal.has)
    if (std::find(mcp_servers.begin(), mcp_servers.end(), server) == mcp_servers.end())
      return fail(fmt::format("generated artifact references unloaded MCP server '{}'", server));
  return {};
}

// Removes duplicates and empty ids; the result is sorted rather than in input order.
std::set<std::string> nonempty_id_set(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const std::string& id : ids)
    if (!id.empty()) out.insert(id);
  return out;
}

}  // namespace wendro::evolution
