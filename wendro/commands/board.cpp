/*
 * Turns the words after /board into one JSON answer, whose "subcommand" value tells the reader
 * which shape it has. The words are parsed first, so a usage error is answered before the project
 * name is looked up or a board is read. One of three forms then runs, and each turns a failed
 * store call into an "error" answer instead of passing the failure on. A board that is absent gets
 * a "missing" answer of its own, apart from the errors.
 */
#include "wendro/commands/board.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/board/json_forms.hpp"
#include "wendro/board/operations.hpp"
#include "wendro/board/store.hpp"
#include "wendro/commands/learning.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::commands {

namespace {

using nlohmann::json;

constexpr std::uint64_t kBoardPageSize = 50;
constexpr std::string_view kBoardUsage = "usage: /board [<board> [page <n> | <id>...]]";

json board_error(std::string message) { return json{{"message", std::move(message)}, {"subcommand", "error"}}; }

// A listing row carries a one-line preview instead of the full content. The "taken_by" key is
// present even for an entry nobody has taken, with null as its value.
json page_row(const board::BoardEntry& e) {
  return json{{"id", e.id},
              {"kind", board::entry_kind_json(e.kind)},
              {"posted_by", board::author_json(e.posted_by)},
              {"preview", board::single_line_preview(e.content)},
              {"revision", e.revision},
              {"status", board::entry_status_json(e.status)},
              {"taken_by", e.taken_by ? board::author_json(*e.taken_by) : json(nullptr)},
              {"title", e.title},
              {"updated", board::format_time(e.updated)},
              {"updated_by", board::author_json(e.updated_by)}};
}

json missing_answer(const std::string& project, const std::string& board) {
  return json{{"board", board}, {"project", project}, {"subcommand", "missing"}};
}

// Cleared boards are skipped, so a project whose boards are all cleared answers an empty "boards"
// array, not "missing".
json board_list_form(const std::string& project) {
  auto summaries = board::list_project_boards(project);
  if (!summaries) return board_error(summaries.error().to_string());
  json boards = json::array();
  for (const board::BoardSummary& s : *summaries)
    if (!s.cleared) boards.push_back(board::summary_json(s));
  return json{{"boards", std::move(boards)}, {"project", project}, {"subcommand", "boards"}};
}

// Pages count from 1: a page of 0 would wrap in the subtraction below, so the caller must reject
// it.
json board_page_form(const std::string& project, const std::string& name, std::uint64_t page) {
  auto state = board::open_board_locked(project, name, board::now_time());
  if (!state) return board_error(state.error().to_string());
  if (!*state) return missing_answer(project, name);
  const std::uint64_t total = (*state)->entries.size();
  // A board without entries is answered like an absent one. This also keeps total_pages at 1 or
  // more, so page 1 is valid from here on.
  if (total == 0) return missing_answer(project, name);
  // Rounds up: 120 entries give (120 + 49) / 50 = 3 pages, and page 3 then covers positions 100 to
  // 119.
  const std::uint64_t total_pages = (total + kBoardPageSize - 1) / kBoardPageSize;
  // Must come before the bounds are computed: it keeps page * kBoardPageSize below total +
  // kBoardPageSize, so a huge page number cannot overflow.
  if (page > total_pages)
    return board_error(fmt::format("page {} not found: `{}` has {} page(s)", page, name, total_pages));
  json rows = json::array();
  const std::uint64_t begin = (page - 1) * kBoardPageSize;
  const std::uint64_t end = std::min(page * kBoardPageSize, total);
  std::uint64_t at = 0;
  for (const auto& [id, entry] : (*state)->entries) {
    // The page is cut by position in the container's order, not by entry id, so gaps in the ids do
    // not shorten a page.
    if (at >= begin && at < end) rows.push_back(page_row(entry));
    ++at;
  }
  return json{{"board", name},
              {"entries", std::move(rows)},
              {"page", page},
              {"project", project},
              {"removed", (*state)->removed.size()},
              {"subcommand", "entries"},
              {"total", total},
              {"total_pages", total_pages}};
}

json board_show_form(const std::string& project, const std::string& name, const std::vector<std::uint64_t>& ids) {
  // This read tells an absent board from a failure; the entries in the answer come from the second
  // call.
  auto current = board::read_board_entries(project, name);
  if (!current) return board_error(current.error().to_string());
  if (!*current) return missing_answer(project, name);
  auto shown = board::show_board_entries(project, name, ids);
  if (!shown) return board_error(shown.error().to_string());
  json entries = json::array();
  for (const board::BoardEntry& e : *shown) entries.push_back(board::entry_json(e));
  return json{{"board", name}, {"entries", std::move(entries)}, {"project", project}, {"subcommand", "show"}};
}

}  // namespace

json board_slash_command(const std::string& workdir, const std::vector<std::string>& words) {
  // The list form stands when there are no words at all. The other two forms are chosen with at
  // least one word present, which is what lets the switch read words[0].
  enum class Form { list, page, show } form = Form::list;
  std::uint64_t page = 1;
  std::vector<std::uint64_t> ids;
  if (words.size() == 1) {
    form = Form::page;
  } else if (words.size() == 3 && words[1] == "page") {
    const auto number = parse_count_word(words[2]);
    if (!number || *number == 0) return board_error(std::string(kBoardUsage));
    form = Form::page;
    page = *number;
  } else if (words.size() >= 2) {
    form = Form::show;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto id = parse_count_word(words[i]);
      // One word that is not a count rejects the whole command; ids that do parse are passed on in
      // the order typed, repeats included.
      if (!id) return board_error(std::string(kBoardUsage));
      ids.push_back(*id);
    }
  }
  const std::string project = session::project_name(std::filesystem::path(workdir));
  switch (form) {
    case Form::list: return board_list_form(project);
    case Form::page: return board_page_form(project, words[0], page);
    case Form::show: return board_show_form(project, words[0], ids);
  }
  return board_error(std::string(kBoardUsage));
}

}  // namespace wendro::commands
