/*
 * Runs one call of the memory tool: the arguments are read into MemoryParams by the codec tables,
 * and run_memory_tool hands them to the function for their action. Each of these checks the
 * arguments it needs itself, since reading leaves that open, and turns failures into a
 * MemoryAnswer marked as an error. A search gathers candidates from notes, lessons and project
 * documents, merges, rescores and filters the first two, and renders everything as one text. The
 * canonical JSON of the parameters also gives the call key.
 */
#include "wendro/memory/tool.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/project_root.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/documents.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/memory/retrieval.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::codec {

using wendro::memory::MemoryAction;
using wendro::memory::MemoryParams;
using wendro::memory::NoteScope;

// The names stand in the order of the enumerators. The last differs from its enumerator:
// MemoryAction::remove is "delete" outside, a word C++ reserves.
template <>
struct Enum<MemoryAction> {
  static constexpr std::array<std::string_view, 4> names = {"search", "show", "store", "delete"};
};
template <>
struct Enum<NoteScope> {
  static constexpr std::array<std::string_view, 3> names = {"session", "project", "global"};
};

// The call key is a hash of the JSON written from this table, so renaming or adding a key changes
// the key of every call, even one that does not use it.
template <>
struct Record<MemoryParams> {
  using P = MemoryParams;
  static constexpr std::string_view display = "MemoryParams";
  static constexpr auto fields = std::tuple{
      required("action", &P::action),   optional("query", &P::query),     optional("id", &P::id),
      optional("content", &P::content), optional("title", &P::title),     optional("tags", &P::tags),
      optional("scope", &P::scope),     optional("supersedes", &P::supersedes), optional("limit", &P::limit),
  };
};

}  // namespace wendro::codec

namespace wendro::memory {

namespace {

// Too many queries are refused, while a limit out of range is silently brought into it.
constexpr std::size_t kMaxQueries = 5;
constexpr std::size_t kDefaultLimit = 4;
constexpr std::size_t kMaxLimit = 10;
// From this similarity on, an entry stays in the answer without any word match; below it,
// keep_relevant asks for the words.
constexpr float kKeepScore = 0.63f;

MemoryAnswer answer_error(const Error& error) { return {error.to_string(), true}; }
MemoryAnswer answer_error(std::string text) { return {std::move(text), true}; }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = utf8::trim_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Every entry gets its best similarity over the query texts.
Status rescore(std::vector<MemoryEntry>& entries, const std::vector<std::string>& queries, Embedder& embedder) {
  // The copies keep the order of `entries`, so an index returned by the ranking also points to the
  // right entry.
  std::vector<Lesson> lessons;
  for (const auto& e : entries) lessons.push_back(e.lesson);
  if (entries.empty()) return {};
  for (const auto& query : queries) {
    auto ranked = rank_lessons_by_embedding(embedder, lessons, query, 128, 1.0f);
    if (!ranked) return fail(ranked.error());
    // Entries the ranking does not return count as 0 for this query.
    std::vector<float> scores(entries.size(), 0.0f);
    for (const auto& [score, index] : *ranked) scores[index] = score;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& score = entries[i].score;
      // A score already present is replaced just by a higher one, or by a number when it is NaN.
      // From no score, similarities of 0.41, 0.70 and 0.55 leave 0.41, then 0.70, then 0.70 again.
      // A NaN can enter only where there was no score.
      if (!score || (!std::isnan(scores[i]) && (std::isnan(*score) || scores[i] > *score))) score = scores[i];
    }
  }
  return {};
}

// An entry stays if its score is high enough or if all terms of at least one query occur in it.
// Terms are not pooled: with the queries "cache size" and "disk", a text with "cache" alone goes
// and one with "disk" stays. A missing or NaN score fails the first test and leaves the decision
// to the words.
void keep_relevant(std::vector<MemoryEntry>& entries, const std::vector<std::vector<std::string>>& query_terms) {
  std::erase_if(entries, [&](const MemoryEntry& e) {
    if (e.score && *e.score >= kKeepScore) return false;
    const Lesson& l = e.lesson;
    // Just the text is lowered here, so the terms must arrive in lower case. They match as
    // substrings: "art" is found in "start".
    std::string text = lower_text(l.title + " " + l.content + " " + join_texts(l.tags, " "));
    for (const auto& terms : query_terms) {
      // all_of is true for an empty list, so a query without terms would otherwise keep every
      // entry.
      if (terms.empty()) continue;
      bool all = std::all_of(terms.begin(), terms.end(),
                             [&](const std::string& t) { return text.find(t) != std::string::npos; });
      if (all) return false;
    }
    return true;
  });
}

// Blank texts are dropped before counting, so five real queries and a blank one pass.
MemoryAnswer run_search(const MemoryContext& context, const MemoryParams& params) {
  std::vector<std::string> queries;
  if (params.query) {
    for (const auto& q : *params.query) {
      std::string_view t = utf8::trim_space(q);
      if (!t.empty()) queries.emplace_back(t);
    }
  }
  if (queries.empty()) return answer_error(std::string("query: required for action=search"));
  if (queries.size() > kMaxQueries) {
    return answer_error(
        fmt::format("query: one search takes at most {} texts and this one has {}", kMaxQueries, queries.size()));
  }
  // An absent limit gives 4, 0 gives 1 and 50 gives 10. Clamping comes before the cast, so a huge
  // value cannot be cut down to a wrong small one.
  std::size_t limit = params.limit ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*params.limit, 1, kMaxLimit))
                                   : kDefaultLimit;
  auto text = memory_search(context, queries, limit);
  if (!text) return answer_error(text.error());
  return {std::move(*text), false};
}

MemoryAnswer run_show(const MemoryContext& context, const MemoryParams& params) {
  auto id = required_for_action_error(params.id, "id", "show");
  if (!id) return answer_error(id.error());
  // Two layers are unpacked: the Result says whether the lookup worked, the optional inside it
  // whether an entry has the id.
  auto found = find_memory_entry(context, *id);
  if (!found) return answer_error(found.error());
  if (!*found) return answer_error(fmt::format("id: no entry has the id `{}`", *id));
  return {memory_entry_in_full(**found), false};
}

MemoryAnswer run_store(const MemoryContext& context, const MemoryParams& params) {
  auto content = required_for_action_error(params.content, "content", "store");
  if (!content) return answer_error(content.error());
  NoteRequest request;
  request.content = *content;
  request.title = params.title;
  request.tags = params.tags;
  request.supersedes = params.supersedes;
  // Without a scope the note belongs to the project.
  request.scope = params.scope.value_or(NoteScope::project);
  auto outcome = memory_store_action(context, request, "agent");
  if (!outcome) return answer_error(outcome.error());
  // An exact duplicate is a normal answer, not an error: it names the note that already holds the
  // text, so the caller can go on with that id.
  if (!outcome->stored) {
    return {fmt::format("Not stored: the note `{}` already holds exactly this text.", outcome->id), false};
  }
  std::string text = request.scope == NoteScope::session
                         ? fmt::format("Stored as `{}` for this session. It is shown to you in every request from "
                                       "the next one on.",
                                       outcome->id)
                         : fmt::format("Stored as `{}`.", outcome->id);
  if (outcome->replaced > 0) text += fmt::format(" Replaced {} older note(s).", outcome->replaced);
  return {std::move(text), false};
}

// Notes are searched first, and only a note's file is ever removed. The second lookup through
// find_memory_entry just chooses the message, telling a learned lesson from an unknown id.
MemoryAnswer run_delete(const MemoryContext& context, const MemoryParams& params) {
  auto id = required_for_action_error(params.id, "id", "delete");
  if (!id) return answer_error(id.error());
  auto notes = load_context_notes(context);
  if (!notes) return answer_error(notes.error());
  for (const auto& note : *notes) {
    if (note.id != *id) continue;
    // This must come before the removal, as nothing after it asks whether the note may go.
    if (auto ok = check_note_removable(note); !ok) return answer_error(ok.error());
    std::error_code ec;
    // fs::remove sets no error for a file that is already gone, so that case is answered as
    // deleted too.
    fs::remove(note.lesson.path, ec);
    if (ec) return answer_error(Error(ec.message()).context(fmt::format("delete the note {}", note.lesson.path)));
    return {fmt::format("Deleted the note `{}`.", *id), false};
  }
  auto found = find_memory_entry(context, *id);
  if (!found) return answer_error(found.error());
  if (*found) {
    return answer_error(fmt::format(
        "`{}` is a lesson Wendro learned, not a note. This tool deletes only the notes it stored", *id));
  }
  return answer_error(fmt::format("no note has the id `{}`", *id));
}

}  // namespace

Result<MemoryParams> deserialize_memory_params(const nlohmann::json& arguments) {
  return codec::read_value<MemoryParams>(arguments);
}

Result<MemoryParams> read_memory_params_text(std::string_view arguments) {
  return codec::read_json<MemoryParams>(
      arguments, codec::ReadOptions{.text = {.lone_surrogates_replaced = true}, .place_errors = false});
}

// Written from the struct and not from the caller's text, so calls that differ only in key order
// or spacing give the same JSON and thus the same key.
std::string canonical_memory_params(const MemoryParams& params) {
  std::string out;
  (void)codec::write_json(out, params);
  return out;
}

// A SHA-256 digest has 32 bytes, two hex digits each, hence 64. Upper case is accepted here
// although serialize_memory_params writes lower case.
Status check_memory_call_key(std::string_view key) {
  bool ok = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
  if (!ok) return fail(fmt::format("a memory call key is {} hexadecimal characters", 64));
  return {};
}

std::string serialize_memory_params(const MemoryParams& params) {
  return sha256_hex(canonical_memory_params(params));
}

Result<std::string> required_for_action_error(const std::optional<std::string>& value, std::string_view argument,
                                              std::string_view action) {
  // Callers go on with the trimmed copy: an id with stray spaces still matches, and run_store
  // passes content on without outer white space.
  if (auto t = trimmed_or_none(value)) return *t;
  return fail(fmt::format("{}: required for action={}", argument, action));
}

// Taking one entry per list and round keeps a long first list from filling the answer: [a1, a2,
// a3] and [b1] with limit 3 give a1, b1, a2. Within a list the order stays, so each list should
// come best first.
std::vector<MemoryEntry> merge_entry_lists(std::vector<std::vector<MemoryEntry>> lists, std::size_t limit) {
  std::vector<MemoryEntry> out;
  std::unordered_set<std::string> contents;
  std::vector<std::size_t> next(lists.size(), 0);
  bool any = true;
  while (any && out.size() < limit) {
    any = false;
    for (std::size_t l = 0; l < lists.size() && out.size() < limit; ++l) {
      if (next[l] >= lists[l].size()) continue;
      // Set before the duplicate check, so a round that yields nothing but duplicates does not
      // stop the merge while lists still have entries.
      any = true;
      MemoryEntry& entry = lists[l][next[l]++];
      // The set keeps its own copy of the content, so moving the entry out afterwards is fine. A
      // duplicate uses up its list's turn in this round.
      if (!contents.insert(entry.lesson.content).second) continue;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// `limit` holds for notes and for lessons separately, so an answer can carry up to twice that many
// entries besides the document passages. Any failing source fails the search as a whole.
Result<std::string> memory_search(const MemoryContext& context, const std::vector<std::string>& queries,
                                  std::size_t limit) {
  // Fetched before any folder is read, so without the model the search ends here, even where word
  // matches alone would have found something.
  auto embedder = get_shared_embedder();
  if (!embedder) return fail(std::move(embedder.error()).context("the embedding model is not available"));
  // The queries "a" and "b" become "a. b"; the folder searches get this joined text as well as the
  // single queries.
  const std::string joined_query = join_texts(queries, ". ");

  std::vector<std::vector<MemoryEntry>> note_lists;
  auto folders = note_folders(context);
  if (!folders) return fail(folders.error());
  for (const auto& folder : *folders) {
    auto found = poll_search_lessons(folder, joined_query, queries, limit);
    if (!found) return fail(found.error());
    note_lists.push_back(lessons_to_memory_entries(std::move(*found), EntryOrigin::note));
  }
  std::vector<std::vector<MemoryEntry>> lesson_lists;
  auto project = poll_load_project_lessons(context.role, context.project, joined_query, queries, limit);
  if (!project) return fail(project.error());
  lesson_lists.push_back(lessons_to_memory_entries(std::move(*project), EntryOrigin::lesson));
  for (const auto& folder : team_lesson_folders()) {
    auto found = poll_search_lessons(folder, joined_query, queries, limit);
    if (!found) return fail(found.error());
    lesson_lists.push_back(lessons_to_memory_entries(std::move(*found), EntryOrigin::team));
  }
  auto global = poll_load_global_lessons(context.project, joined_query, queries, limit);
  if (!global) return fail(global.error());
  lesson_lists.push_back(lessons_to_memory_entries(std::move(*global), EntryOrigin::lesson));

  // Merging comes before scoring, so at most `limit` entries per group are embedded. Filtering
  // comes last and nothing refills the lists, so fewer than `limit` may remain even when more
  // candidates existed.
  std::vector<MemoryEntry> notes = merge_entry_lists(std::move(note_lists), limit);
  std::vector<MemoryEntry> lessons = merge_entry_lists(std::move(lesson_lists), limit);
  if (auto ok = rescore(notes, queries, **embedder); !ok) return fail(ok.error());
  if (auto ok = rescore(lessons, queries, **embedder); !ok) return fail(ok.error());
  std::vector<std::vector<std::string>> query_terms;
  for (const auto& q : queries) query_terms.push_back(collect_distinct_terms(q));
  keep_relevant(notes, query_terms);
  keep_relevant(lessons, query_terms);

  auto documents = search_project_documents(context.workdir, queries, limit);
  if (!documents) return fail(documents.error());

  std::string out;
  bool cut = false;
  for (const auto* list : {&notes, &lessons}) {
    for (const auto& entry : *list) {
      auto excerpt = memory_entry_excerpt(entry);
      out += excerpt.text;
      cut = cut || excerpt.cut;
    }
  }
  out += render_doc_passages(project::find_project_root(context.workdir), documents->passages);
  // Decided before the remarks below are added, so "Nothing found." still appears when some files
  // were not searched, with the reasons after it.
  if (out.empty()) out += "Nothing found.\n";
  if (cut) out += "An entry that ends in ... was cut: action=show with its id returns all of it.\n";
  for (const auto& message : documents->not_searched) out += fmt::format("Not searched: {}\n", message);
  if (documents->skipped > 0) {
    out += fmt::format("{} files under {}/ were not searched: the folder holds more than one search reads.\n",
                       documents->skipped, ".box");
  }
  return out;
}

MemoryAnswer run_memory_tool(const MemoryContext& context, MemoryParams params) {
  switch (params.action) {
    case MemoryAction::search: return run_search(context, params);
    case MemoryAction::show: return run_show(context, params);
    case MemoryAction::store: return run_store(context, params);
    case MemoryAction::remove: return run_delete(context, params);
  }
  // Reached only if `action` holds a value outside the enumerators. With no default case,
  // compilers can warn when a new action is not handled above.
  return answer_error(std::string("unknown action"));
}

}  // namespace wendro::memory
