#pragma once
// The totals of a day or a span of days, their one JSON form, and the one
// rule by which two of them add up.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wendro/activity/sqlite.hpp"
#include "wendro/codec/codec.hpp"

namespace wendro::activity {

using SessionSet = std::set<std::string>;

struct ClientTotals {
  SessionSet sessions;
  std::uint64_t events = 0, errors = 0, calls = 0, tokens_in = 0, tokens_out = 0;
  double cost = 0;
};

struct EventTotals {
  std::uint64_t count = 0, errors = 0;
  // Answered without the model's check, the server being full.
  std::uint64_t unchecked = 0;
  // With a tool call allowed on a check that saw only part of it.
  std::uint64_t partly_checked = 0;
};

struct PurposeTotals {
  std::uint64_t calls = 0, tokens_in = 0, tokens_out = 0;
  double cost = 0;
  std::uint64_t waited_ms = 0;
};

struct ModelSavings {
  std::uint64_t condensed = 0, tokens_saved = 0;
  double condensing_cost = 0;
  bool cost_unknown = false;
  std::uint64_t resent_avoided = 0;
  double other_spend = 0;
};

struct ModelTotals {
  std::string client;
  std::optional<std::string> model;
  SessionSet sessions;
  ModelSavings savings;
};

struct Totals {
  SessionSet sessions;
  std::map<std::string, ClientTotals> clients;
  std::map<std::string, EventTotals> events;
  std::map<std::string, PurposeTotals> purposes;
  std::map<std::string, std::map<std::string, std::uint64_t>> outcomes;
  std::vector<ModelTotals> models;
};

struct SessionFacts {
  std::optional<std::string> client;
  std::vector<std::pair<std::string, std::string>> models;  // (time, model)
};

// One line of the older day-totals file.
struct DayLine {
  std::string day;
  std::map<std::string, SessionFacts> facts;
  Totals totals;
};

// Adds `other` into `target`.
void add_totals(Totals& target, const Totals& other);

Result<Totals> decode_totals(std::string_view text);
// The `Totals` JSON in a text column of a result row.
Result<Totals> decode_totals_column(const Statement& row, int column);
Result<std::string> totals_json(const Totals& totals);

Result<DayLine> parse_day_line(std::string_view text);
// The facts as one compact JSON object, sessions in ascending order.
Result<std::string> facts_json(const std::map<std::string, SessionFacts>& facts);

// The imported days of a period, in day order.
Result<std::vector<std::pair<std::string, Totals>>> read_imported_day_totals(Connection& conn,
                                                                              const std::string& first,
                                                                              const std::string& last);

}  // namespace wendro::activity
