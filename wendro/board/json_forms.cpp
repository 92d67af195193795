/*
 * Turns board records into JSON objects, with the entry and summary forms calling the author form
 * for the people they name. The default object type of `json` is a `std::map`, so keys come out
 * sorted whatever order the initializers list them in.
 */
#include "wendro/board/json_forms.hpp"

#include <nlohmann/json.hpp>

namespace wendro::board {

using nlohmann::json;

json author_json(const Author& author) { return json{{"client", author.client}, {"role", author.role}}; }

json entry_json(const BoardEntry& e) {
  return json{{"content", e.content},
              {"created", format_time(e.created)},
              {"id", e.id},
              {"kind", entry_kind_json(e.kind)},
              {"posted_by", author_json(e.posted_by)},
              {"revision", e.revision},
              {"status", entry_status_json(e.status)},
              {"taken_by", e.taken_by ? author_json(*e.taken_by) : json(nullptr)},
              {"title", e.title},
              {"updated", format_time(e.updated)},
              {"updated_by", author_json(e.updated_by)}};
}

// Both arms of each conditional are wrapped in `json` because a string and `nullptr` have no
// common type. The key is written either way, so a reader can tell null from a field that was
// dropped.
json summary_json(const BoardSummary& s) {
  return json{{"cleared", s.cleared},
              {"done", s.done},
              {"entries", s.entries},
              {"name", s.name},
              {"open_notes", s.open_notes},
              {"open_questions", s.open_questions},
              {"open_tasks", s.open_tasks},
              {"removed", s.removed},
              {"taken", s.taken},
              {"unreadable", s.unreadable ? json(*s.unreadable) : json(nullptr)},
              {"updated", s.updated ? json(format_time(*s.updated)) : json(nullptr)},
              {"updated_by", s.updated_by ? author_json(*s.updated_by) : json(nullptr)}};
}

}  // namespace wendro::board
