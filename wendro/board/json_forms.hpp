#pragma once
// The JSON forms of board records that the `/board` command and the record
// pages both answer with: keys in ascending order, times as `format_time`
// texts, absent values as null.
#include <nlohmann/json_fwd.hpp>

#include "wendro/board/records.hpp"

namespace wendro::board {

nlohmann::json author_json(const Author& author);
nlohmann::json entry_json(const BoardEntry& entry);
nlohmann::json summary_json(const BoardSummary& summary);

}  // namespace wendro::board
