/*
 * Builds method outcomes and finds a method's entry by name; `find` yields an entry for every
 * name, as an unlisted one gets the fallback.
 */
#include "wendro/server/method_table.hpp"

#include <nlohmann/json.hpp>

namespace wendro::server {

MethodOutcome MethodOutcome::ok(std::string written) {
  MethodOutcome o;
  o.result = std::move(written);
  return o;
}

MethodOutcome MethodOutcome::failed(int64_t code, std::string message) {
  MethodOutcome o;
  o.error = RpcError{code, std::move(message)};
  return o;
}

void MethodTable::add(std::string name, MethodEntry entry) { entries_.insert_or_assign(std::move(name), std::move(entry)); }

void MethodTable::set_fallback(MethodEntry entry) { fallback_ = std::move(entry); }

// The reference points into the table, so the table must outlive its users; a RequestTask keeps
// the entry's address until it runs.
const MethodEntry& MethodTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? fallback_ : it->second;
}

std::optional<std::string> session_id_key(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  auto sid = params.find("session_id");
  if (sid == params.end() || !sid->is_string()) return std::nullopt;
  return sid->get<std::string>();
}

}  // namespace wendro::server
