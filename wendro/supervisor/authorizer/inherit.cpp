/*
 * Passes a parent session's context and standing rules to its subagents, either as an authorizer
 * entry made for the child in process or as JSON that the child presents later. One table under
 * one mutex remembers the digests handed out and the installed children. A value must be handed
 * out before it can be taken in, because the taking side looks up its digest. The table's lock is
 * released before any call into the session entries.
 */
#include "wendro/supervisor/authorizer/inherit.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/supervisor/authorizer/context_json.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::supervisor::authorizer {

namespace {

using nlohmann::json;

// What this server handed out: each inherited authorization by the digest of
// its compact JSON, with the parent that handed it out and the first child
// that presented it; and the children it installed in process, with their
// parents.
struct HandedOut {
  std::string parent_id;
  // Empty until a child first presents the value.
  std::optional<std::string> child_id;
};

struct InheritanceTable {
  std::mutex mutex;
  std::map<std::string, HandedOut> values;
  std::map<std::string, std::string> installed;  // child id -> parent id
};

InheritanceTable& inheritance_table() {
  static InheritanceTable table;
  return table;
}

std::string inherited_digest(const json& value) { return sha256::hex_digest(compact_json(value)); }

// Whether the value was handed out by a parent that has not ended, to this
// child or to no child yet; binds it to the child on first use.
bool claim_handed_out(const std::string& child_id, const json& value) {
  // Hashed before the lock is taken, so a large value does not hold up other sessions.
  const std::string digest = inherited_digest(value);
  std::string parent_id;
  {
    InheritanceTable& table = inheritance_table();
    std::lock_guard lock(table.mutex);
    auto found = table.values.find(digest);
    if (found == table.values.end()) return false;
    // The same child may present its value again; another child is refused.
    if (found->second.child_id && *found->second.child_id != child_id) return false;
    found->second.child_id = child_id;
    parent_id = found->second.parent_id;
  }
  // A session does not inherit from itself.
  return parent_id != child_id;
}

}  // namespace

std::optional<AuthorizerSnapshot> authorizer_context_snapshot(const std::string& session_id) {
  std::optional<AuthorizerSnapshot> snapshot;
  // The copy is made inside the callback, where the entry is in reach. If the callback does not
  // run, the result stays empty.
  read_authorizer_session(session_id, [&](const AuthorizerSession& entry) {
    snapshot = AuthorizerSnapshot{entry.context, entry.standing};
  });
  return snapshot;
}

Result<json> inherited_authorization_json(const AuthorizerSnapshot& snapshot) {
  auto full = authorization_to_json_value(snapshot.context);
  if (!full) return fail(Error("Failed to serialize the authorization context").caused_by(full.error()));
  std::vector<record::StandingRule> rules = snapshot.standing.rules;
  // Role rules follow the others in one list: with two rules and one role rule, the third entry is
  // the role's.
  rules.insert(rules.end(), snapshot.standing.role_rules.begin(), snapshot.standing.role_rules.end());
  json root;
  try {
    root = json{{"users_covered", snapshot.standing.users_covered},
                {"rules", standing_rules_to_json(rules)},
                {"static_key", snapshot.standing.static_key},
                {"role_covered", snapshot.standing.role_covered}};
  } catch (const std::exception& e) {
    return fail(Error("Failed to serialize the standing rules").caused_by(e.what()));
  }
  (*full)["root_standing_rules"] = std::move(root);
  return std::move(*full);
}

Result<json> hand_out_inherited_authorization(const std::string& parent_id, const AuthorizerSnapshot& snapshot) {
  auto value = inherited_authorization_json(snapshot);
  if (!value) return value;
  InheritanceTable& table = inheritance_table();
  std::lock_guard lock(table.mutex);
  // Handing out an equal value again replaces its record, which frees it from the child it was
  // bound to.
  table.values[inherited_digest(*value)] = HandedOut{parent_id, std::nullopt};
  return value;
}

void install_subagent_authorizer(const std::string& parent_id, const std::string& child_id,
                                 const std::string& prompt, const AuthorizerSnapshot& snapshot,
                                 const std::optional<std::string>& system_prompt) {
  if (child_id == parent_id) return;
  AuthorizerSession entry;
  // The prompt is the child's single user entry. As the context also has a parent, the request
  // view names it "delegated" and not "user".
  entry.context.users.push_back(record::UserInstruction{child_id + ":task", prompt, ""});
  entry.context.standing_instructions.push_back(system_prompt.value_or(std::string()));
  entry.context.parent = record::ContextParent(snapshot.context);
  // The child starts with the default policy; the parent's stays in the parent context.
  entry.context.verification_policy = record::VerificationPolicy{};
  entry.standing = snapshot.standing;
  entry.installed_for_child = true;
  // When no entry was inserted, no link is recorded, so end_child_authorizer() will not remove an
  // entry that this call did not make.
  if (!insert_authorizer_session(child_id, std::move(entry))) return;
  InheritanceTable& table = inheritance_table();
  std::lock_guard lock(table.mutex);
  table.installed[child_id] = parent_id;
}

void end_child_authorizer(const std::string& parent_id, const std::string& child_id) {
  {
    InheritanceTable& table = inheritance_table();
    std::lock_guard lock(table.mutex);
    auto found = table.installed.find(child_id);
    if (found == table.installed.end() || found->second != parent_id) return;
    table.installed.erase(found);
  }
  forget_authorizer_session(child_id);
}

Status take_in_inherited_authorization(const std::string& session_id, const json& inherited,
                                       record::AuthorizationState& state) {
  // Read before it is claimed, so an unreadable value fails without being bound to the session.
  auto context = read_authorization_context(inherited);
  if (!context) return fail(Error("invalid inherited authorization").caused_by(context.error()));
  if (!claim_handed_out(session_id, inherited)) {
    log::info("inherited authorization of session {} ignored: it was not handed out by this server", session_id);
    // A value not handed out here is no error: the session goes on without the parent context.
    return {};
  }
  // Set before the rules are looked at, so the parent context holds even when the rules are absent
  // or unreadable.
  state.parent = record::ContextParent(std::move(*context));
  if (!inherited.is_object() || !inherited.contains("root_standing_rules")) return {};
  auto standing = codec::read_value<record::StandingRules>(inherited.at("root_standing_rules"));
  if (!standing) {
    log::debug("Inherited standing rules of {} not read: {}", session_id, standing.error().to_string());
    return {};
  }
  state.standing = *standing;
  // An entry already seeded from the record takes the standing part too.
  with_authorizer_session(session_id, [&](AuthorizerSession& entry) {
    if (entry.seeded) entry.standing = *standing;
  });
  return {};
}

void forget_handed_out_authorizations(const std::string& parent_id) {
  InheritanceTable& table = inheritance_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.values, [&](const auto& item) { return item.second.parent_id == parent_id; });
  std::erase_if(table.installed, [&](const auto& item) { return item.second == parent_id; });
  // The line above drops the children this session installed; this one drops its own link as a
  // child.
  table.installed.erase(parent_id);
}

}  // namespace wendro::supervisor::authorizer
