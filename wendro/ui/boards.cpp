// The boards of the record pages: the boards overview, one board's view, and
// the clear, remove, restore and erase actions, signed by the record page.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/board/json_forms.hpp"
#include "wendro/board/operations.hpp"
#include "wendro/board/store.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/ui/json_out.hpp"
#include "wendro/ui/routes.hpp"

namespace wendro::ui {

// The JSON body of the restore and erase calls, filled by read_id_list.
struct IdList {
  std::vector<std::uint64_t> ids;
};

}  // namespace wendro::ui

// The body must be an object with "ids" and nothing else: a missing "ids" or an extra key fails
// the read, which read_id_list answers with 400.
template <>
struct wendro::codec::Record<wendro::ui::IdList> {
  static constexpr std::string_view display = "IdList";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{codec::required("ids", &wendro::ui::IdList::ids)};
};

namespace wendro::ui {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using board::author_json;
using board::entry_json;
using board::summary_json;

// The author passed to every changing action below, so the history shows that a change came from
// this page.
const board::Author kRecordPage{"user", "record page"};

json time_json(board::Time at) { return board::format_time(at); }

json entries_json(const std::vector<board::BoardEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(entry_json(e));
  return out;
}

// The two times and the author go through the same converters as the history, so the page meets
// one form of each throughout.
json removed_json(const board::RemovedEntry& r) {
  return json{{"by_clear", r.by_clear},
              {"entry", entry_json(r.entry)},
              {"erase_at", time_json(r.erase_at)},
              {"removed_at", time_json(r.removed_at)},
              {"removed_by", author_json(r.removed_by)}};
}

// An absent list and an empty one both become [], so the page can loop over the value without a
// null check.
json ids_json(const std::optional<std::vector<std::uint64_t>>& ids) { return ids ? json(*ids) : json::array(); }

// Each history item has "at", "by" and "change"; the kind of change decides the rest. Numbers that
// the change does not carry are written as 0 and lists as [], so the keys of a kind stay present.
// The exception is an update's optional parts.
json history_json(const board::BoardChange& c) {
  json item{{"at", time_json(c.at)}, {"by", author_json(c.by)}, {"change", codec::enum_name(c.change)}};
  switch (c.change) {
    case board::ChangeKind::posted:
      item["entry"] = c.entry ? entry_json(*c.entry) : json(nullptr);
      break;
    case board::ChangeKind::updated:
      item["id"] = c.id.value_or(0);
      item["revision"] = c.revision.value_or(0);
      // Content, status and title appear only when the update carries them. An update of the title
      // alone gives "id", "revision" and "title", which tells the page that the other two were not
      // part of it.
      if (c.content) item["content"] = *c.content;
      if (c.status) item["status"] = board::entry_status_json(*c.status);
      if (c.title) item["title"] = *c.title;
      break;
    case board::ChangeKind::refused:
      // A refused update carries both the board's "current" number and the "revision" of the
      // attempt, so the page can show the two side by side.
      item["current"] = c.current.value_or(0);
      item["id"] = c.id.value_or(0);
      item["revision"] = c.revision.value_or(0);
      break;
    case board::ChangeKind::removed:
    case board::ChangeKind::cleared:
    case board::ChangeKind::restored:
    case board::ChangeKind::erased: item["ids"] = ids_json(c.ids); break;
    // A snapshot holds a whole board state, so its entries and removed entries are written out in
    // full with the same converters the board view uses.
    case board::ChangeKind::snapshot: {
      item["cleared"] = c.cleared.value_or(false);
      item["entries"] = c.entries ? entries_json(*c.entries) : json::array();
      item["next_id"] = c.next_id.value_or(0);
      json removed = json::array();
      if (c.removed)
        for (const auto& r : *c.removed) removed.push_back(removed_json(r));
      item["removed"] = std::move(removed);
      break;
    }
  }
  return item;
}

// Written with every object's keys in ascending byte order.
JsonAnswer generic_answer(const json& value) {
  std::string out;
  JsonOut j(out);
  j.generic(value);
  return JsonAnswer{std::move(out)};
}

// A refusal of the board operations (a bad name, no ids, ids that are not
// there) is one sentence and is answered 400 with it; a failure of the board
// file (reading, compacting, writing) carries its causes and is a 500 with
// the whole chain.
ApiFailure board_failure_answer(const Error& error) {
  if (error.chain().size() == 1) return new_api_failure(400, error.outermost());
  return api_failure_from_error(error);
}

ApiFailure no_such_board() { return new_api_failure(404, "No such board."); }

// Gives either the ids or the failure to answer with. Callers test for ApiFailure first and only
// then take alternative 0, since std::get throws on the wrong one. An empty list passes here;
// erase_removed_entries refuses it later with its own sentence.
std::variant<std::vector<std::uint64_t>, ApiFailure> read_id_list(const std::optional<std::string>& body) {
  if (!body) return new_api_failure(400, "The call carries no body.");
  auto list = codec::read_json<IdList>(*body);
  if (!list) return new_api_failure(400, "The body is not a list of ids: " + list.error().to_string());
  return std::move(list->ids);
}

// The board must be there before an action that needs it: 404 otherwise.
std::optional<ApiFailure> require_board(const std::string& project, const std::string& board) {
  // The result has two layers: a failed read is an error, while a successful read holding nothing
  // means that there is no such board. Both must be tested before the entries could be used.
  auto entries = board::read_board_entries(project, board);
  if (!entries) return board_failure_answer(entries.error());
  if (!*entries) return no_such_board();
  return std::nullopt;
}

// Erasing rewrites the whole file: the lines that named the erased entries
// are purged, and one "erased" line records the ids.
Result<std::vector<std::uint64_t>> erase_removed_entries(const std::string& project, const std::string& board,
                                                         const board::Author& author,
                                                         const std::vector<std::uint64_t>& wanted) {
  // One time serves both the load and the "erased" line, so the two cannot disagree about when the
  // erasure happened.
  const board::Time now = board::now_time();
  if (auto r = board::check_board_name(board); !r) return fail(std::move(r.error()));
  if (auto r = board::check_project_name(project); !r) return fail(std::move(r.error()));
  if (wanted.empty()) return fail("ids: give at least one to erase.");
  // Repeated ids are dropped here, so the "erased" line and the returned list name each id once.
  auto ids = board::dedupe_entry_ids(wanted);
  auto path = board::board_file_path(project, board);
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  if (!fs::exists(*path, ec)) return fail(board::no_board_message(board));
  // The lock is taken by project, not by board, and kept in a local so that it spans the load, the
  // check and the write below. Loading before taking it would let another holder's change be
  // overwritten by the list built here.
  auto lock = board::lock_board_file(project);
  if (!lock) return fail(std::move(lock.error()));
  auto loaded = board::rewrite_board_file(*path, now);
  if (!loaded) return fail(std::move(loaded.error()));
  // An empty result and a state that does not exist both count as no board. The first test must
  // come first, because the second dereferences the result.
  if (!*loaded || !(*loaded)->exists()) return fail(board::no_board_message(board));
  const auto& state = **loaded;
  // Erasing is all or nothing. With 3 and 5 removed and 3 and 4 wanted, the call fails with a
  // message naming 4, and 3 is not erased either. Collecting the ids before failing lets one
  // message name them all.
  std::vector<std::uint64_t> not_removed;
  for (auto id : ids)
    if (!state.removed.count(id)) not_removed.push_back(id);
  if (!not_removed.empty())
    return fail(fmt::format("{} not among the removed entries of `{}`, so there is nothing to erase. Only a removed "
                            "entry can be erased.",
                            board::format_entry_ids(not_removed), board));
  // A set, because prune_board_change is asked about the same ids for every change in the history.
  std::set<std::uint64_t> gone(ids.begin(), ids.end());
  std::vector<board::BoardChange> changes;
  // A change for which prune_board_change gives nothing is dropped from the new history; the
  // others keep their order, in the form it returns.
  for (const auto& change : state.changes)
    if (auto kept = board::prune_board_change(change, gone)) changes.push_back(std::move(*kept));
  board::BoardChange erased;
  erased.at = now;
  erased.by = author;
  erased.change = board::ChangeKind::erased;
  erased.ids = ids;
  // The "erased" line goes last, after the pruned history it applies to.
  changes.push_back(std::move(erased));
  // The new history is replayed before anything is written from it. If it does not replay, the
  // function returns before write_board_file, so a broken history never replaces the file. The
  // added context gives the error a cause chain, which board_failure_answer turns into a 500
  // rather than a 400.
  if (auto replayed = board::replay_board_changes(changes); !replayed)
    return fail(std::move(replayed.error()).context(fmt::format("erase entries of the board file {}", path->string())));
  if (auto r = board::write_board_file(*path, changes); !r) return fail(std::move(r.error()));
  return ids;
}

// Replaces the board's whole history with two changes, an empty snapshot and an "erased" line
// naming every id the board held. The file is rewritten, not deleted. Gives false when there is no
// board, which erase_board_route answers with 404, and an error when a step fails.
Result<bool> erase_whole_board(const std::string& project, const std::string& board, const board::Author& author) {
  const board::Time now = board::now_time();
  auto path = board::board_file_path(project, board);
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  if (!fs::exists(*path, ec)) return false;
  // Held in a local until the function returns, so that the ids collected below still match the
  // file when it is replaced.
  auto lock = board::lock_board_file(project);
  if (!lock) return fail(std::move(lock.error()));
  auto loaded = board::rewrite_board_file(*path, now);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded || !(*loaded)->exists()) return false;
  const auto& state = **loaded;
  // Live and removed entries are both erased, so both sets of ids are collected. Live entries 1
  // and 4 with removed entries 2 and 3 are recorded as 1, 2, 3, 4 after the sort.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : state.entries) ids.push_back(id);
  for (const auto& [id, removed] : state.removed) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  board::BoardChange snapshot;
  snapshot.at = now;
  snapshot.by = author;
  snapshot.change = board::ChangeKind::snapshot;
  // Carried over from the loaded state: the old history is discarded, so this snapshot is the only
  // place left to keep the counter.
  snapshot.next_id = state.next_id;
  // emplace makes both lists present but empty, which is different from leaving them unset: the
  // snapshot states that the board holds nothing.
  snapshot.entries.emplace();
  snapshot.removed.emplace();
  snapshot.cleared = false;
  board::BoardChange erased;
  erased.at = now;
  erased.by = author;
  erased.change = board::ChangeKind::erased;
  erased.ids = std::move(ids);
  // The order matters to the replay: the snapshot sets the empty state, then the "erased" line
  // follows it.
  std::vector<board::BoardChange> changes{std::move(snapshot), std::move(erased)};
  if (auto replayed = board::replay_board_changes(changes); !replayed)
    return fail(std::move(replayed.error()).context(fmt::format("erase the board file {}", path->string())));
  if (auto r = board::write_board_file(*path, changes); !r) return fail(std::move(r.error()));
  return true;
}

}  // namespace

// Lists the projects that have boards, each with its board summaries. One project whose boards
// cannot be listed fails the whole answer instead of being left out silently.
RouteResult boards_overview_route() {
  auto root = board::boards_root_dir();
  if (!root) return api_failure_from_error(root.error());
  json projects = json::array();
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) {
    // A root directory that does not exist yet is an ordinary state, answered with an empty list;
    // any other error is a 500.
    if (ec == std::errc::no_such_file_or_directory) return generic_answer(json{{"projects", projects}});
    return api_failure_from_error(Error(ec.message()).context("read " + root->string()));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps a failed type check on one entry apart from the iteration's own
    // error, which is tested after the loop. An entry whose type cannot be read is skipped, as are
    // links, even links to directories.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    // The UTF-8 check comes first because the name ends up in JSON text; names that could not be
    // project names are passed over without an error.
    if (!utf8::valid(name) || !board::check_project_name(name)) continue;
    names.push_back(std::move(name));
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops as if
  // finished. Without this test, a partial list would be answered as complete.
  if (ec) return api_failure_from_error(Error(ec.message()).context("read " + root->string()));
  // Directory iteration has no specified order, so sorting keeps the page's list stable between
  // calls.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto boards = board::list_project_boards(name);
    if (!boards) return api_failure_from_error(boards.error());
    if (boards->empty()) continue;
    json summaries = json::array();
    for (const auto& s : *boards) summaries.push_back(summary_json(s));
    projects.push_back(json{{"boards", std::move(summaries)}, {"project", name}});
  }
  return generic_answer(json{{"projects", std::move(projects)}});
}

RouteResult board_view_route(const std::string& project, const std::string& board) {
  auto loaded = board::open_board_locked(project, board, board::now_time());
  if (!loaded) return board_failure_answer(loaded.error());
  if (!*loaded) return no_such_board();
  const auto& state = **loaded;
  // Stays null unless the history starts with a snapshot, whose time is then the moment of
  // compaction. A snapshot further down the history does not count.
  json compacted_at = nullptr;
  if (!state.changes.empty() && state.changes.front().change == board::ChangeKind::snapshot)
    compacted_at = time_json(state.changes.front().at);
  std::vector<board::RemovedEntry> removed;
  for (const auto& [id, record] : state.removed) removed.push_back(board::make_removed_entry(record));
  // Earliest removal first. The sort is stable, so entries removed at the same time, as by one
  // clear, keep the order they have in state.removed.
  std::stable_sort(removed.begin(), removed.end(),
                   [](const board::RemovedEntry& a, const board::RemovedEntry& b) { return a.removed_at < b.removed_at; });
  json removed_list = json::array();
  for (const auto& r : removed) removed_list.push_back(removed_json(r));
  json entries = json::array();
  for (const auto& [id, entry] : state.entries) entries.push_back(entry_json(entry));
  json history = json::array();
  for (const auto& change : state.changes) history.push_back(history_json(change));
  return generic_answer(json{{"board", board},
                             {"compacted_at", std::move(compacted_at)},
                             {"entries", std::move(entries)},
                             {"history", std::move(history)},
                             {"project", project},
                             {"removed", std::move(removed_list)}});
}

RouteResult clear_board_route(const std::string& project, const std::string& board) {
  // The outcome has three alternatives: an error, no board, or a count of cleared entries. The
  // first two are handled before std::get, which would throw on them.
  auto outcome = board::clear_board(project, board, kRecordPage);
  if (auto* error = std::get_if<Error>(&outcome)) return board_failure_answer(*error);
  if (std::holds_alternative<board::ClearNoBoard>(outcome)) return no_such_board();
  const auto& cleared = std::get<board::Cleared>(outcome);
  // A clear that removed nothing is answered with 404 like a missing board, so a second clear in a
  // row does not report success with 0.
  if (cleared.count == 0) return no_such_board();
  return generic_answer(json{{"removed", cleared.count}});
}

RouteResult remove_entry_route(const std::string& project, const std::string& board, std::uint64_t id) {
  if (auto failure = require_board(project, board)) return *failure;
  auto report = board::remove_board_entries(project, board, kRecordPage, {id});
  if (!report) return board_failure_answer(report.error());
  // The report's keys in the order the page reads them.
  std::string out;
  // Written by hand because generic_answer would sort the keys and put "already_removed" first.
  // The loop holds pointers to the report's lists, so they are not copied.
  JsonOut j(out);
  j.open_object();
  for (auto [key, ids] : {std::pair{"removed", &report->removed}, std::pair{"missing", &report->missing},
                          std::pair{"already_removed", &report->already_removed}}) {
    j.key(key);
    j.open_array();
    for (auto v : *ids) j.u64(v);
    j.close_array();
  }
  j.close_object();
  return JsonAnswer{std::move(out)};
}

RouteResult restore_entries_route(const std::string& project, const std::string& board,
                                  const std::optional<std::string>& body) {
  // The body is read before the board is looked up, so a malformed body gets 400 even when the
  // board does not exist.
  auto ids = read_id_list(body);
  if (auto* failure = std::get_if<ApiFailure>(&ids)) return *failure;
  if (auto failure = require_board(project, board)) return *failure;
  auto restored = board::restore_board_entries(project, board, kRecordPage, std::get<0>(ids));
  if (!restored) return board_failure_answer(restored.error());
  return generic_answer(json{{"restored", entries_json(*restored)}});
}

RouteResult erase_entries_route(const std::string& project, const std::string& board,
                                const std::optional<std::string>& body) {
  auto ids = read_id_list(body);
  if (auto* failure = std::get_if<ApiFailure>(&ids)) return *failure;
  // Gives a missing board its 404. erase_removed_entries also detects one, but as a
  // single-sentence error, which board_failure_answer would turn into a 400.
  if (auto failure = require_board(project, board)) return *failure;
  auto erased = erase_removed_entries(project, board, kRecordPage, std::get<0>(ids));
  if (!erased) return board_failure_answer(erased.error());
  // The ids come back without repeats, so a request for 3, 3 and 5 reports two erased entries.
  return generic_answer(json{{"erased", *erased}});
}

RouteResult erase_board_route(const std::string& project, const std::string& board) {
  auto erased = erase_whole_board(project, board, kRecordPage);
  // The failed result and the false value are separate cases: the first goes through
  // board_failure_answer, the second means that there was no board to erase.
  if (!erased) return board_failure_answer(erased.error());
  if (!*erased) return no_such_board();
  return generic_answer(json{{"erased", true}});
}

}  // namespace wendro::ui
