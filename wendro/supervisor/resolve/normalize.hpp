#pragma once
// Small pure steps that turn the loosely formed answers of the turn
// classifier, the follow-up resolver and the open-item checks into strict
// records. Lengths count characters (Unicode scalar values); trimming
// removes Unicode white space.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/json_value.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/supervisor/resolve/input.hpp"

namespace wendro::supervisor::resolve {

// Each item trimmed; blank items dropped; repeats kept. An absent list gives none.
std::vector<std::string> clean_condition_lines(const std::optional<std::vector<std::string>>& conditions);
std::vector<std::string> trim_items(const std::vector<std::string>& items);
// As trim_items, dropping trimmed items of 80 characters or more.
std::vector<std::string> keep_short_targets(const std::vector<std::string>& items);

// The items that read as revocations, untrimmed, in order; a malformed item
// is dropped with a debug line and leaves its rule in force.
std::vector<record::Revocation> read_revocations(const std::vector<codec::JsonValue>& values);

// A keyword of a model answer as it is compared: trimmed, ASCII letters
// lower-cased.
std::string fold_answer_word(std::string_view text);

// The task of a turn whose referent stays unresolved: the turn's own words.
record::ResolvedTask ambiguous_resolved_task(std::string_view turn, std::string_view plan);

// The text when it has at most `max` characters, else its first `max`
// characters and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);

bool cites_active_plan(const std::vector<std::string>& sources);

// The history turn an excerpt is attributed to: the first user turn that
// holds it, else the first turn that does; none when no turn holds it.
std::optional<HistoryTurn> pick_evidence_turn(const std::vector<HistoryTurn>& turns, std::string_view excerpt);

// The `n` of every item whose status is exactly "withdrawn" or "kept" and
// whose `n` is a non-negative integer, in order.
std::vector<std::uint64_t> collect_settled_item_numbers(const nlohmann::json& items);
// Every element when all are non-negative integers; none otherwise.
std::optional<std::vector<std::uint64_t>> read_item_numbers(const nlohmann::json& array);
// The items (numbered from 1) whose number is not in the list, in order.
std::vector<std::string> skip_settled_items(const std::vector<std::string>& items,
                                            const std::vector<std::uint64_t>& numbers);

// Every occurrence of each statement cut out of the assistant turns (user
// turns are left as they are); turns left blank are dropped.
std::vector<HistoryTurn> remove_statements_from_turns(const std::vector<HistoryTurn>& turns,
                                                      const std::vector<std::string>& statements);

}  // namespace wendro::supervisor::resolve
