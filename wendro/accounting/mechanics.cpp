/*
 * Maps the supervisor's bookkeeping terms onto each other: enum values to names, HTTP statuses to
 * failure kinds, askers to mechanics, and mechanics to the slot of an accounting record that holds
 * their usage. The functions keep no state, and apart from the slot lookup, which can add an
 * entry, they change nothing.
 */
#include "wendro/accounting/mechanics.hpp"

namespace wendro::accounting {

std::string_view mechanic_purpose_name(Mechanic mechanic) { return codec::enum_name(mechanic); }
std::string_view failure_kind_name(FailureKind kind) { return codec::enum_name(kind); }
std::string_view decision_asker_name(DecisionAsker asker) { return codec::enum_name(asker); }

FailureKind read_failure_kind(std::string_view name) {
  auto kind = codec::enum_from_name<FailureKind>(name);
  return kind.value_or(FailureKind::failure);
}

// Listed statuses win over the 5xx range test after the switch. So 429 gives rate_limit, 503 gives
// provider_error, and 404 matches neither and ends as failure.
FailureKind failure_kind_for_status(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return FailureKind::auth;
    case 402:
      return FailureKind::out_of_credit;
    case 408:
      return FailureKind::timeout;
    case 413:
      return FailureKind::request_too_large;
    case 429:
      return FailureKind::rate_limit;
    default:
      break;
  }
  if (status >= 500 && status <= 599) return FailureKind::provider_error;
  return FailureKind::failure;
}

Mechanic asker_mechanic(DecisionAsker asker) {
  // With no default label, a compiler that checks enum switches can point out an asker that was
  // added without a case. The return below the switch only catches values that have none.
  switch (asker) {
    case DecisionAsker::recall: return Mechanic::recall;
    case DecisionAsker::skills: return Mechanic::skills;
    case DecisionAsker::authorizer: return Mechanic::authorize;
    case DecisionAsker::condense: return Mechanic::condense;
    case DecisionAsker::compression: return Mechanic::compression;
    case DecisionAsker::distill: return Mechanic::distill;
    case DecisionAsker::plan: return Mechanic::plan;
    case DecisionAsker::gate: return Mechanic::gate;
    case DecisionAsker::capabilities: return Mechanic::capabilities;
    case DecisionAsker::evolution: return Mechanic::evolution;
    case DecisionAsker::advise: return Mechanic::advise;
    case DecisionAsker::taps: return Mechanic::taps;
    case DecisionAsker::widening: return Mechanic::widening;
  }
  return Mechanic::gate;
}

// The choice of map must match where usage is booked. Having an asker does not decide it: recall
// is an asker too, yet its usage sits under its purpose, while skills has only a seam.
UsageEntry mechanic_usage_entry(Mechanic mechanic) {
  auto kinds = [](CallPurpose purpose) { return UsageEntry{UsageEntry::Map::kinds, purpose, {}}; };
  auto seams = [](DecisionAsker asker) { return UsageEntry{UsageEntry::Map::seams, {}, asker}; };
  switch (mechanic) {
    case Mechanic::gate: return kinds(CallPurpose::gate);
    case Mechanic::authorize: return kinds(CallPurpose::authorize);
    case Mechanic::condense: return kinds(CallPurpose::condense);
    case Mechanic::recall: return kinds(CallPurpose::recall);
    case Mechanic::resolve: return kinds(CallPurpose::resolve);
    case Mechanic::plan: return kinds(CallPurpose::plan);
    case Mechanic::distill: return kinds(CallPurpose::distill);
    case Mechanic::retention: return kinds(CallPurpose::retention);
    case Mechanic::evolution: return kinds(CallPurpose::evolution);
    case Mechanic::pellomar: return kinds(CallPurpose::pellomar);
    case Mechanic::skills: return seams(DecisionAsker::skills);
    case Mechanic::capabilities: return seams(DecisionAsker::capabilities);
    case Mechanic::compression: return seams(DecisionAsker::compression);
    case Mechanic::advise: return kinds(CallPurpose::advise);
    case Mechanic::taps: return seams(DecisionAsker::taps);
    case Mechanic::widening: return seams(DecisionAsker::widening);
  }
  return kinds(CallPurpose::gate);
}

MechanicUsage& mechanic_usage(SupervisorAccounting& accounting, Mechanic mechanic) {
  UsageEntry entry = mechanic_usage_entry(mechanic);
  // Indexing inserts the missing entry, so even a lookup meant for reading changes the record.
  if (entry.map == UsageEntry::Map::kinds) return accounting.kinds[entry.purpose];
  return accounting.seams[entry.asker];
}

std::optional<Mechanic> purpose_mechanic(CallPurpose purpose) {
  if (purpose == CallPurpose::evaluate) return std::nullopt;
  // Every other purpose shares its name with a mechanic.
  return codec::enum_from_name<Mechanic>(codec::enum_name(purpose));
}

}  // namespace wendro::accounting
