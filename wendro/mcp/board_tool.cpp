// The `board` tool: its parameters and schema, and the body that runs one
// action on the project's boards and words the answer for the agent.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "wendro/board/operations.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/mcp/tools.hpp"

namespace wendro::mcp {

// Parses one JSON argument object into BoardParams, ties the call to a session's project and to a
// named author, and then dispatches on the action. The codec tables say which fields may appear;
// which of them an action needs is checked later, in the dispatch and in do_post, so that a
// refusal can carry a hint. Entries are stored and changed through the functions of the board
// namespace, and nothing is kept here between calls. Failures of the protocol leave as
// tl::unexpected, while a request that cannot be met is an ordinary tool result with its error
// flag set.
enum class BoardAction { post, list, show, update, remove, clear };

// do_post builds one of these with positional braces (kind, title, content), so the order of the
// fields matters.
struct EntryParams {
  board::EntryKind kind = board::EntryKind::task;
  std::string title;
  std::optional<std::string> content;
};

// One flat set of fields serves all six actions. An empty optional means the caller left the field
// out, which an update must be able to tell from an empty string.
struct BoardParams {
  BoardAction action = BoardAction::list;
  // A blank name counts as left out; see trimmed_board.
  std::optional<std::string> board;
  // Excludes title: a post gives either this list or one entry in the flat fields.
  std::optional<std::vector<EntryParams>> entries;
  std::optional<std::vector<std::uint64_t>> ids;
  std::optional<std::uint64_t> id;
  // The revision the caller last read. An update must carry it, so that a change made in between
  // can be refused.
  std::optional<std::uint64_t> revision;
  // The new status for update, but a filter for list.
  std::optional<board::EntryStatus> status;
  // The kind of a single posted entry, but a filter for list. An update does not pass it on, so an
  // entry's kind cannot be changed through this tool.
  std::optional<board::EntryKind> kind;
  std::optional<std::string> title;
  std::optional<std::string> content;
  // A position among the entries that pass the filter, counted from zero; it is not an entry id.
  std::optional<std::uint64_t> start;
};

}  // namespace wendro::mcp

namespace wendro::codec {
template <>
struct Enum<mcp::BoardAction> {
  // The names stand in the order of the enumerators. Keep the two in step, along with the list of
  // actions that board_tool_schema writes out by hand.
  static constexpr std::array<std::string_view, 6> names{"post", "list", "show", "update", "remove", "clear"};
};
template <>
struct Record<mcp::EntryParams> {
  static constexpr std::string_view display = "EntryParams";
  static constexpr auto fields = std::tuple{
      required("kind", &mcp::EntryParams::kind),
      required("title", &mcp::EntryParams::title),
      optional("content", &mcp::EntryParams::content),
  };
};
template <>
struct Record<mcp::BoardParams> {
  using P = mcp::BoardParams;
  static constexpr std::string_view display = "BoardParams";
  // Only action is required here, because no other field is needed by all the actions: a list of
  // the boards takes nothing else.
  static constexpr auto fields = std::tuple{
      required("action", &P::action),   optional("board", &P::board),       optional("entries", &P::entries),
      optional("ids", &P::ids),         optional("id", &P::id),             optional("revision", &P::revision),
      optional("status", &P::status),   optional("kind", &P::kind),         optional("title", &P::title),
      optional("content", &P::content), optional("start", &P::start),
  };
};
}  // namespace wendro::codec

namespace wendro::mcp {

namespace {

using board::BoardEntry;
using board::Time;

// Used both by the check in do_post and by the schema, so the limit the agent reads is the one
// that is applied.
constexpr std::size_t kPostLimit = 20;
// The most entries one list answer shows; the rest is reached through start.
constexpr std::size_t kPageSize = 50;

// Agents work by this text, so it has to change together with the behaviour it describes, such as
// the refusal of an update with an old revision.
constexpr std::string_view kBoardDescription =
    "Shared boards for the work in progress on this project: what agents are doing now and hand to each other. Every "
    "agent and session that names the same board sees the same entries. An entry stays until an agent removes it, "
    "also after a restart. Facts and decisions worth keeping after the work is done go to `memory` instead.\n"
    "How agents work with a board:\n"
    "1. A lead agent posts the tasks of a job in one `post` call and gives each worker the board's name.\n"
    "2. A worker takes an open task with `update`: status `taken`, with the revision it last read. The update is "
    "refused when someone changed the entry first: `show` it again and decide.\n"
    "3. The worker posts its result as a `note` that names the task's id, and sets the task to `done`. Whoever "
    "answers a `question` writes the answer into its content and sets it to `done`.\n"
    "4. The lead reads the results with `list` and `show`, and `remove`s what nobody needs any more; `clear` empties "
    "the board when the job is over.\n"
    "`list` without a board names this project's boards.";

// The flag tells the agent whether the call failed. A refusal is still a delivered result, so the
// agent can read the reason and try again.
RpcOutcome answer(std::string_view text) { return text_tool_result(false, text); }
RpcOutcome refuse(std::string_view text) { return text_tool_result(true, text); }
RpcOutcome refuse(const Error& error) { return text_tool_result(true, error.to_string()); }
// Puts a full stop and a space between the two parts, so the message must not end in a full stop
// of its own.
RpcOutcome refuse(std::string_view message, std::string_view hint) {
  return text_tool_result(true, fmt::format("{}. {}", message, hint));
}

std::string count_words(std::uint64_t n) { return fmt::format("{} {}", n, n == 1 ? "entry" : "entries"); }

// Gives nothing for a missing or blank name, so callers have one case to test. Spaces around a
// name are dropped: " release " and "release" reach the same board.
std::optional<std::string> trimmed_board(const BoardParams& p) {
  if (!p.board || utf8::is_blank(*p.board)) return std::nullopt;
  return std::string(utf8::trim_space(*p.board));
}

// Lets show and remove accept either form or both. The single id goes last and duplicates stay:
// ids=[3, 4] with id=3 gives 3, 4, 3. An empty result means that no id was given, which both
// callers refuse.
std::vector<std::uint64_t> collect_entry_ids(const BoardParams& p) {
  std::vector<std::uint64_t> ids = p.ids.value_or(std::vector<std::uint64_t>{});
  if (p.id) ids.push_back(*p.id);
  return ids;
}

constexpr std::string_view kBoardHint =
    "Name the board the work belongs to, such as board=\"release-0.7\"; list without a board names this project's "
    "boards.";
constexpr std::string_view kIdsHint = "Give the ids as list shows them: id=3 for one entry, ids=[3, 4] for several.";
constexpr std::string_view kEntryHint =
    "Give one entry as kind, title and content, or several as entries=[{\"kind\": \"task\", \"title\": \"...\", "
    "\"content\": \"...\"}].";

// Brings the two ways of giving entries into one list, checks all of it, and only then writes. A
// bad third entry therefore leaves the first two unposted, and the agent can send the whole call
// again without making duplicates.
RpcOutcome do_post(const BoardParams& p, const std::string& board, const std::string& project,
                   const board::Author& author, Time now) {
  std::vector<EntryParams> given;
  if (!p.entries && !p.title) {
    // A kind or content without a title shows that the single form was meant, so the answer asks
    // for the title. With none of the three it asks for entries.
    return refuse(!p.kind && !p.content ? "entries: required for action=post" : "title: required for action=post",
                  kEntryHint);
  } else if (!p.entries) {
    if (!p.kind) return refuse("kind: required for action=post", "Give the entry's kind: task, note or question.");
    given.push_back(EntryParams{*p.kind, *p.title, p.content});
  } else if (p.title) {
    return refuse("post takes entries, or one entry as kind, title and content, not both. Put this entry into "
                  "entries too.");
  } else {
    given = *p.entries;
  }
  // The names are checked before the entries, so a wrong board name is reported first.
  if (auto r = board::check_board_name(board); !r) return refuse(r.error());
  if (auto r = board::check_project_name(project); !r) return refuse(r.error());
  if (auto r = board::check_entry_count("entries", "post", given.size(), kPostLimit, "Post the rest"); !r)
    return refuse(r.error());
  std::vector<board::NewBoardEntry> entries;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The check hands back the title to store, so its result is used from here on and not the
    // given one. The index counts from zero, and a single entry is also reported as entries[0].
    auto title = board::check_entry_title(fmt::format("entries[{}].title", i), given[i].title);
    if (!title) return refuse(title.error());
    // Content that was left out is checked and stored as an empty string.
    auto content = board::check_entry_content(fmt::format("entries[{}].content", i), given[i].content.value_or(""));
    if (!content) return refuse(content.error());
    entries.push_back({given[i].kind, std::move(*title), std::move(*content)});
  }
  // All entries go in one call with one time.
  auto posted = board::post_board_entries(project, board, now, entries, author);
  if (!posted) return refuse(posted.error());
  std::vector<std::string> items;
  // The id and revision are what a later update has to send, so the poster can go on without a
  // list first.
  for (const auto& e : *posted)
    items.push_back(fmt::format("#{} {} \"{}\" (revision {})", e.id, board::entry_kind_json(e.kind), e.title,
                                e.revision));
  return answer(fmt::format("Posted on `{}`: {}.", board, fmt::join(items, ", ")));
}

// Shows one page of a board: the counts of the whole board first, then the entries that pass the
// filter.
RpcOutcome list_entries(const BoardParams& p, const std::string& board, const std::string& project, Time now) {
  auto read = board::read_board_entries(project, board);
  if (!read) return refuse(read.error());
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when there is no such board. A board that exists without entries passes both and is answered
  // further down.
  if (!*read) return refuse(fmt::format("No board `{}` in this project. `list` without a board names the boards.", board));
  const auto& entries = **read;
  // Counted before the filter is applied, so the heading describes the whole board even when
  // status or kind narrows the lines below it.
  std::uint64_t open = 0, taken = 0, done = 0;
  for (const auto& e : entries) {
    if (e.status == board::EntryStatus::open) ++open;
    if (e.status == board::EntryStatus::taken) ++taken;
    if (e.status == board::EntryStatus::done) ++done;
  }
  std::string text = fmt::format("Board `{}`: {} ({} open, {} taken, {} done).", board, count_words(entries.size()),
                                 open, taken, done);
  if (entries.empty()) return answer(text + "\nThe board has no entries.");
  // Holds pointers into the entries owned by the read result, which must stay alive and unchanged
  // until the text is built.
  std::vector<const BoardEntry*> matches;
  for (const auto& e : entries)
    if ((!p.status || e.status == *p.status) && (!p.kind || e.kind == *p.kind)) matches.push_back(&e);
  if (matches.empty()) return answer(text + "\nNo entries match the filter.");
  const std::uint64_t total = matches.size();
  const std::uint64_t start = p.start.value_or(0);
  // Also keeps the sum below from overflowing, since a start taken from the caller can be as large
  // as the type allows.
  if (start >= total)
    return answer(text + fmt::format("\nNothing at start={}: the filter matches {}.", start, count_words(total)));
  // With 120 matches and start=100 the page covers positions 100 to 119, and end is 120.
  const std::uint64_t end = std::min<std::uint64_t>(start + kPageSize, total);
  for (std::uint64_t i = start; i < end; ++i) {
    text += "\n" + render_entry_line(*matches[i], now);
    // An entry without a preview takes one line only, with no empty line under it.
    std::string preview = board::single_line_preview(matches[i]->content);
    if (!preview.empty()) text += "\n  " + preview;
  }
  // Left out when the page holds every match. The range is shown counting from one, while start
  // counts from zero: the first page of 120 reads "Showing 1-50 of 120; continue with start=50".
  if (start > 0 || end < total) {
    text += fmt::format("\nShowing {}-{} of {}", start + 1, end, total);
    if (end < total) text += fmt::format("; continue with start={}", end);
    text += ".";
  }
  return answer(text);
}

RpcOutcome list_boards(const std::string& project, Time now) {
  auto summaries = board::list_project_boards(project);
  if (!summaries) return refuse(summaries.error());
  std::string text = fmt::format("Boards of project `{}`:", project);
  // Needed because the summaries can be non-empty and yet hold only cleared boards, which are not
  // named.
  bool any = false;
  for (const auto& s : *summaries) {
    if (s.cleared) continue;
    any = true;
    text += "\n" + board::render_board_overview(s, now, true);
  }
  if (!any) return answer("This project has no boards. Post to a new name to start one.");
  return answer(text);
}

}  // namespace

// The heading line for an entry in both list and show. It carries the revision because an update
// has to send it back. The definition stands outside the unnamed namespace, so it can be linked
// from elsewhere.
std::string render_entry_line(const BoardEntry& e, Time now) {
  std::string line = fmt::format("#{} {} {} \"{}\" by {}", e.id, board::entry_kind_json(e.kind),
                                 board::entry_status_json(e.status), e.title, board::author_text(e.posted_by));
  // Depends only on whether a taker is recorded, not on the status, so a done entry can still name
  // who took it.
  if (e.taken_by) line += ", taken by " + board::author_text(*e.taken_by);
  line += fmt::format(", revision {}, changed {}", e.revision, board::relative_age_text(now, e.updated));
  return line;
}

// Describes the arguments to the client. JSON types and ranges are given here, but which field
// belongs to which action is only said in words, by the bracketed action names that open the
// descriptions.
nlohmann::json board_tool_schema() {
  using J = nlohmann::json;
  // The shape of one element of entries. Its required fields match those of the EntryParams
  // record.
  J entry_item = {{"type", "object"},
                  {"properties",
                   {{"kind",
                     {{"type", "string"},
                      {"enum", {"task", "note", "question"}},
                      {"description",
                       "task: work someone should do. note: a finding or a result. question: something to answer."}}},
                    {"title", {{"type", "string"}, {"maxLength", board::kTitleLimit}, {"description", "One line."}}},
                    {"content",
                     {{"type", "string"},
                      {"maxLength", board::kContentLimit},
                      {"description",
                       "Written so another agent understands it without this conversation. For a longer text, write "
                       "a file and give its path."}}}}},
                  {"required", {"kind", "title"}}};
  J properties = {
      {"action",
       {{"type", "string"},
        {"enum", {"post", "list", "show", "update", "remove", "clear"}},
        {"description",
         "post: add entries. list: without a board, this project's boards; with a board, its entries by id, status, "
         "title and a short preview. show: the full content of the entries whose ids you give. update: change one "
         "entry. remove: take entries off the board. clear: take every entry off a board."}}},
      {"board",
       {{"type", "string"},
        {"maxLength", 40},
        {"description",
         fmt::format("[every action but a list of the boards] The board's name: 1 to {} letters, digits, `-`, `_` or "
                     "`.`, such as `release-0.6`. Agents that work together use the same name.",
                     40)}}},
      {"entries",
       {{"type", "array"},
        {"minItems", 1},
        {"maxItems", kPostLimit},
        {"items", entry_item},
        {"description", fmt::format("[post] The entries to add, up to {} in one call. One entry can be given as kind, "
                                    "title and content instead.",
                                    kPostLimit)}}},
      {"ids",
       {{"type", "array"},
        {"items", {{"type", "integer"}, {"minimum", 1}}},
        {"minItems", 1},
        {"maxItems", 20},
        {"description", fmt::format("[show, remove] The entries' ids as list shows them, such as [3] or [3, 4]: show "
                                    "reads up to {}, remove up to {}. For one entry, id=3 works too.",
                                    5, 20)}}},
      {"id",
       {{"type", "integer"},
        {"minimum", 1},
        {"description", "[update] The id of the entry to change. [show, remove] One entry's id."}}},
      {"revision",
       {{"type", "integer"}, {"minimum", 1}, {"description", "[update] The entry's revision as you last read it."}}},
      {"status",
       {{"type", "string"},
        {"enum", {"open", "taken", "done"}},
        {"description",
         "[update] The new status: open, taken (you work on it now) or done. [list] Only entries with this status."}}},
      {"kind",
       {{"type", "string"},
        {"enum", {"task", "note", "question"}},
        {"description", "[post] The kind of one entry given without entries. [list] Only entries of this kind."}}},
      {"title",
       {{"type", "string"},
        {"maxLength", board::kTitleLimit},
        {"description", "[post] The title of one entry given without entries. [update] A new title."}}},
      {"content",
       {{"type", "string"},
        {"maxLength", board::kContentLimit},
        {"description",
         "[post] The content of one entry given without entries. [update] New content. It replaces the old "
         "content."}}},
      {"start",
       {{"type", "integer"},
        {"minimum", 0},
        {"description", "[list] The position to continue from, as a cut list names it."}}},
  };
  return J{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action"}}};
}

nlohmann::json board_tool_descriptor() {
  return tool_descriptor("board", {"Board", false, true, false, false}, kBoardDescription, board_tool_schema());
}

// Runs in a fixed order: read the arguments, bind the session, find the client's name, then act.
// Nothing on a board is touched until all three have succeeded.
RpcOutcome run_board_tool(std::string_view arguments, const McpServer& server, const RequestContext& context) {
  auto read = read_tool_params<BoardParams>(arguments);
  if (!read) return tl::unexpected(read.error());
  const BoardParams& p = *read;
  auto binding = bind_client_session(server, context);
  if (!binding) return tl::unexpected(binding.error());
  std::optional<std::string> client_name;
  // The parameters are JSON from the client, so each level is tested for its type before it is
  // read; a wrong shape ends as a missing name rather than an exception.
  if (context.client_params.is_object()) {
    auto info = context.client_params.find("clientInfo");
    if (info != context.client_params.end() && info->is_object() && info->contains("name") &&
        (*info)["name"].is_string())
      client_name = (*info)["name"].get<std::string>();
  }
  // Posts, updates, removals and clears are all made in an author's name, so a call without one
  // stops here, even a plain list.
  if (!client_name) return tl::unexpected(RpcError{kInvalidParams, "the client did not name itself in initialize"});
  const board::Author author{binding->role, *client_name};
  // Read once, so all ages in one answer are measured from the same moment.
  const Time now = board::now_time();
  const std::string& project = binding->project;
  // This variable does not hide the namespace of the same name: before "::" the language looks up
  // only namespaces and types.
  auto board = trimmed_board(p);
  auto action_name = codec::enum_name(p.action);

  // Handled ahead of the switch because it is the one action that works without a board.
  if (p.action == BoardAction::list) {
    if (board) return list_entries(p, *board, project, now);
    return list_boards(project, now);
  }
  if (!board) return refuse(fmt::format("board: required for action={}", action_name), kBoardHint);
  switch (p.action) {
    case BoardAction::post: return do_post(p, *board, project, author, now);
    case BoardAction::show: {
      auto ids = collect_entry_ids(p);
      if (ids.empty()) return refuse("ids: required for action=show", kIdsHint);
      auto shown = board::show_board_entries(project, *board, ids);
      if (!shown) return refuse(shown.error());
      std::vector<std::string> items;
      // Empty content is spelled out, so the agent does not take it for a cut answer.
      for (const auto& e : *shown)
        items.push_back(render_entry_line(e, now) + "\n" + (e.content.empty() ? "(no content)" : e.content));
      return answer(fmt::format("Board `{}`:\n\n{}", *board, fmt::join(items, "\n\n")));
    }
    case BoardAction::update: {
      // Only id is read here. An update that gives ids=[3] and no id is refused with the hint.
      if (!p.id)
        return refuse("id: required for action=update", "Give the id of the entry to change as list shows it, such as id=3.");
      if (!p.revision)
        return refuse("revision: required for action=update",
                      "Give the entry's revision as you last read it with list or show.");
      // The braces are positional: title, content, status. Those left out stay empty optionals.
      auto updated =
          board::update_board_entry(project, *board, author, *p.id, *p.revision, {p.title, p.content, p.status});
      if (!updated) return refuse(updated.error());
      // Names the taker only while the status is taken, unlike the line that list prints.
      std::string status = updated->status == board::EntryStatus::taken && updated->taken_by
                               ? "taken by " + board::author_text(*updated->taken_by)
                               : std::string(board::entry_status_json(updated->status));
      return answer(fmt::format("Updated #{} on `{}`: {} \"{}\", status {}, revision {}.", updated->id, *board,
                                board::entry_kind_json(updated->kind), updated->title, status, updated->revision));
    }
    case BoardAction::remove: {
      auto ids = collect_entry_ids(p);
      if (ids.empty()) return refuse("ids: required for action=remove", kIdsHint);
      auto outcome = board::remove_board_entries(project, *board, author, ids);
      if (!outcome) return refuse(outcome.error());
      // The three groups are reported apart, so a call in which some ids were already gone still
      // says what it removed.
      std::string text = outcome->removed.empty()
                             ? fmt::format("Nothing removed from `{}`.", *board)
                             : fmt::format("Removed {} from `{}`.", board::format_entry_ids(outcome->removed), *board);
      if (!outcome->already_removed.empty())
        text += fmt::format(" Already removed: {}.", board::format_entry_ids(outcome->already_removed));
      if (!outcome->missing.empty())
        text += fmt::format(" Not on the board: {}.", board::format_entry_ids(outcome->missing));
      return answer(text);
    }
    case BoardAction::clear: {
      auto outcome = board::clear_board(project, *board, author);
      // A board that does not exist is answered without the error flag, since there is nothing
      // left to clear.
      if (std::holds_alternative<board::ClearNoBoard>(outcome))
        return answer(fmt::format("No board `{}` in this project.", *board));
      if (auto* cleared = std::get_if<board::Cleared>(&outcome))
        return answer(fmt::format("Cleared `{}`: {} removed.", *board, count_words(cleared->count)));
      // Relies on Error being the only alternative left; a further one would make std::get throw,
      // so it needs its own branch above.
      return refuse(std::get<Error>(outcome));
    }
    // Cannot be reached, as list has returned before the switch; it keeps the switch complete over
    // the enumerators.
    case BoardAction::list: break;
  }
  return refuse("unknown action");
}

}  // namespace wendro::mcp
