// The import calls of the local web UI.
#include "wendro/import/api.hpp"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "wendro/config/load.hpp"
#include "wendro/import/apply.hpp"
#include "wendro/import/catalog.hpp"
#include "wendro/import/journal.hpp"
#include "wendro/import/records.hpp"
#include "wendro/import/review.hpp"

namespace wendro::memory_import {

namespace {

using nlohmann::json;

// Writes compact JSON. Invalid UTF-8 in passage texts or paths becomes the replacement character,
// where the default handler would throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ImportAnswer ok_body(std::string text) { return ImportAnswer{200, std::move(text), {}}; }
ImportAnswer refusal(int status, std::string message) { return ImportAnswer{status, std::nullopt, std::move(message)}; }
ImportAnswer invalid_request() { return refusal(400, "Invalid import request."); }

// Compares the whole query string, so "scope=project&x=1" is refused as unknown. No query leaves
// the default scope with no folder set; the other two take the current directory of the process.
Result<ImportScope> parse_import_scope(const std::optional<std::string>& query) {
  ImportScope scope;
  if (!query) return scope;
  if (*query == "scope=project")
    scope.kind = ScopeKind::project;
  else if (*query == "scope=older")
    scope.kind = ScopeKind::older;
  else
    return fail(import_refusal("Unknown import source."));
  std::error_code ec;
  scope.folder = std::filesystem::current_path(ec);
  if (ec) return fail(ec.message());
  return scope;
}

// The catalog of the calls that discover before they work. A build that a
// stop cut short, or that threw, is "Discovery interrupted.".
Result<PassageCatalog> discover_import_sources(const ImportScope& scope, const std::stop_token& stop) {
  try {
    auto catalog = build_import_catalog(scope, stop);
    // Only a build that reports success is tested against the stop, since it may have returned
    // with part of the sources. An error that the build itself returned goes out unchanged.
    if (catalog && stop.stop_requested()) return fail(import_refusal("Discovery interrupted."));
    return catalog;
  } catch (const std::exception&) {
    return fail(import_refusal("Discovery interrupted."));
  }
}

// An entry without a project has "project" as null, but "global" is left out altogether unless it
// is true, so a reader must take its absence as false.
json entry_value(const SourcePassage& e) {
  json v{{"clients", e.clients},
         {"id", e.id},
         {"kind", source_kind_word(e.kind)},
         {"project", e.project ? json(*e.project) : json()},
         {"revision", e.revision},
         {"source", e.path.string()},
         {"text", e.text}};
  if (e.global) v["global"] = true;
  return v;
}

// Only a failed catalog fails the page. Trouble with the saved review is reported inside the page,
// so that the entries can still be shown.
ImportAnswer build_import_page(const ImportScope& scope) {
  auto catalog = build_import_catalog(scope);
  if (!catalog) return import_failure_answer(catalog.error());
  json page = json::object();
  page["clients"] = json::object();
  for (const auto& [client, notes] : catalog->notes) page["clients"][client] = notes;
  page["entries"] = json::array();
  for (const auto& e : catalog->entries) page["entries"].push_back(entry_value(e));
  page["progress"] = nullptr;
  page["progress_error"] = nullptr;
  auto path = import_journal_path(scope);
  // A failure to find the journal path is folded into the same result as a failure to read it, and
  // both end in one message. A successful read without a saved review leaves "progress" null.
  auto review = path ? read_saved_review(*path) : Result<std::optional<json>>(fail(path.error()));
  if (!review)
    page["progress_error"] = "Wendro could not read the saved review.";
  else if (*review)
    page["progress"] = std::move(**review);
  page["workspace"] = scope.kind == ScopeKind::clients ? json() : json(scope.folder.string());
  return ok_body(dump(page));
}

// The scope and the body are checked before discovery, so a bad request costs no scan. The journal
// is opened only once the catalog is there, which means that an interrupted discovery leaves it
// untouched. A missing body is read as empty text.
ImportAnswer start_call(const ImportScope& scope, const std::optional<std::string>& body, const std::stop_token& stop) {
  if (scope.kind == ScopeKind::older) return refusal(400, "Older imports may be resumed, not replaced.");
  auto start = read_start_body(body.value_or(""));
  if (!start) return invalid_request();
  auto catalog = discover_import_sources(scope, stop);
  if (!catalog) return import_failure_answer(catalog.error());
  auto journal = open_import_journal(scope);
  if (!journal) return import_failure_answer(journal.error());
  auto job = start_import_job(*journal, *catalog, start->items, start->previous);
  if (!job) return import_failure_answer(job.error());
  return ok_body(dump(json(*job)));
}

// Checks the body, discovers, loads the configuration and only then opens the journal, so a
// failure in an earlier step changes no review state. The same stop token covers the discovery and
// the work on the batch.
ImportAnswer preview_call(const ImportScope& scope, const std::optional<std::string>& body,
                          const std::stop_token& stop) {
  auto batch = read_batch_body(body.value_or(""));
  if (!batch) return invalid_request();
  auto catalog = discover_import_sources(scope, stop);
  if (!catalog) return import_failure_answer(catalog.error());
  auto config = config::load_config();
  if (!config) return refusal(400, "Could not load configuration.");
  auto journal = open_import_journal(scope);
  if (!journal) return import_failure_answer(journal.error());
  auto answer = advance_import_job(*journal, *catalog, *config, *batch, stop);
  if (!answer) return import_failure_answer(answer.error());
  json out = json::object();
  // A fault within the batch is sent with status 200 beside the proposals, so that the proposals
  // returned with it are not lost. Null means that there was none.
  out["fault"] = answer->fault ? json(*answer->fault) : json();
  out["proposals"] = json::array();
  for (const auto& d : answer->proposals) out["proposals"].push_back(draft_answer_value(d));
  return ok_body(dump(out));
}

// Follows the order of preview_call but needs no configuration of its own. The draft is written by
// write_draft_object, which can fail, and its text becomes the body without another pass through
// dump.
ImportAnswer review_one_call(const ImportScope& scope, const std::optional<std::string>& body,
                             const std::stop_token& stop) {
  auto retry = read_retry_body(body.value_or(""));
  if (!retry) return invalid_request();
  auto catalog = discover_import_sources(scope, stop);
  if (!catalog) return import_failure_answer(catalog.error());
  auto journal = open_import_journal(scope);
  if (!journal) return import_failure_answer(journal.error());
  auto draft = review_one_again(*journal, *catalog, *retry, stop);
  if (!draft) return import_failure_answer(draft.error());
  auto text = write_draft_object(*draft);
  if (!text) return import_failure_answer(text.error());
  return ok_body(std::move(*text));
}

// The import lock is taken first and held in `store_lock` until the return, so the catalog, the
// drafts and the receipts are all read under it, and the lessons are written under it too.
ImportAnswer commit_import_selection(const ImportScope& scope, const CommitBody& commit) {
  auto store_lock = lock_memory_import();
  if (!store_lock) return import_failure_answer(store_lock.error());
  auto journal = open_import_journal(scope);
  if (!journal) return import_failure_answer(journal.error());
  auto catalog = build_import_catalog(scope);
  if (!catalog) return import_failure_answer(catalog.error());
  auto job = load_import_job(*journal, commit.job);
  if (!job) return import_failure_answer(job.error());
  auto drafts = load_import_drafts(journal->conn());
  if (!drafts) return import_failure_answer(drafts.error());
  // A set, so that a key sent twice selects its draft once.
  const std::set<std::string> keys(commit.keys.begin(), commit.keys.end());
  // All keys are checked before the first draft is applied: one key that matches no draft, or
  // whose draft has no lesson, refuses the whole request with nothing written.
  for (const auto& key : keys) {
    bool usable = false;
    for (const auto& d : *drafts)
      if (d.key == key) {
        usable = d.lesson.has_value();
        break;
      }
    if (!usable) return refusal(400, "Invalid or outdated preview. Review your selections again.");
  }
  std::vector<json> receipts;
  // `pos` is the place in the full list of drafts, not among the selected ones, because receipts
  // are stored under it. With drafts a, b, c and keys c, a, the receipts use positions 0 and 2 and
  // are answered in that order.
  for (std::uint64_t pos = 0; pos < drafts->size(); ++pos) {
    const Draft& draft = (*drafts)[pos];
    if (!keys.count(draft.key)) continue;
    auto stored = load_passage_receipt(*journal, pos);
    if (!stored) return import_failure_answer(stored.error());
    const auto& previous = *stored;
    // A draft that already succeeded answers with its old receipt and is not applied again, which
    // makes a repeated commit harmless. A receipt whose "ok" is not true does not count, so that
    // draft is tried again.
    if (previous && previous->is_object() && previous->contains("ok") && (*previous)["ok"] == true) {
      receipts.push_back(*previous);
      continue;
    }
    // A draft that cannot be applied is recorded with "ok" false and its error text, and the loop
    // goes on. The answer can therefore have status 200 while some of its receipts are failures.
    auto applied = apply_import_draft(draft, catalog->entries);
    json receipt = json::object();
    receipt["key"] = draft.key;
    receipt["ok"] = applied.has_value();
    receipt["result"] = applied ? *applied : applied.error().to_string();
    // The receipt follows the apply, so it records the real result. If it cannot be written the
    // call ends here, and lessons applied up to this point stay stored.
    if (auto r = write_passage_receipt(*journal, pos, receipt); !r) return import_failure_answer(r.error());
    receipts.push_back(std::move(receipt));
  }
  return ok_body(receipts_to_json(receipts));
}

ImportAnswer commit_call(const ImportScope& scope, const std::optional<std::string>& body) {
  auto commit = read_commit_body(body.value_or(""));
  if (!commit) return invalid_request();
  // The limit counts distinct keys: 33 keys with one repeated are 32 and pass, while an empty list
  // is refused.
  const std::set<std::string> distinct(commit->keys.begin(), commit->keys.end());
  if (distinct.empty() || distinct.size() > 32) return refusal(400, "Select 1 to 32 reviewed proposals.");
  return commit_import_selection(scope, *commit);
}

ImportAnswer discard_call(const ImportScope& scope) {
  auto done = discard_saved_review(scope);
  if (!done) return import_failure_answer(done.error());
  return ImportAnswer{204, std::nullopt, {}};
}

}  // namespace

// The busy lock is looked for first, so it decides the status of an error that also holds a
// refusal. A refusal shows just its outermost message.
ImportAnswer import_failure_answer(const Error& error) {
  if (error.find_detail<ImportBusy>()) return refusal(409, std::string(kBusyMessage));
  if (auto* r = error.detail<ImportRefusal>()) return refusal(r->status, error.outermost());
  return refusal(500, error.to_string());
}

// The slash in the prefix keeps out a path such as "/v1/imports". A true result does not promise a
// call: "/v1/import/other" passes here, but route_import_request gives none for it.
bool is_import_path(std::string_view path) { return path == "/v1/import" || path.starts_with("/v1/import/"); }

std::optional<ImportAnswer> route_import_request(std::string_view method, std::string_view path,
                                                 const std::optional<std::string>& query,
                                                 const std::optional<std::string>& body,
                                                 const std::function<std::stop_token()>& cancel_signal) {
  // The call is settled before the query is parsed, so an unknown path or a wrong method gives
  // none and not a scope refusal. GET on "/v1/import/start" and POST on "/v1/import" both end that
  // way.
  enum class Call { page, start, preview, review_one, commit, discard } call;
  if (method == "GET" && path == "/v1/import")
    call = Call::page;
  else if (method != "POST")
    return std::nullopt;
  else if (path == "/v1/import/start")
    call = Call::start;
  else if (path == "/v1/import/preview")
    call = Call::preview;
  else if (path == "/v1/import/review-one")
    call = Call::review_one;
  else if (path == "/v1/import/commit")
    call = Call::commit;
  else if (path == "/v1/import/discard")
    call = Call::discard;
  else
    return std::nullopt;
  auto scope = parse_import_scope(query);
  if (!scope) return import_failure_answer(scope.error());
  // Asks for the signal only when a case below uses it. Without a `cancel_signal` it gives an
  // empty token, on which a stop is never requested.
  auto stop = [&] { return cancel_signal ? cancel_signal() : std::stop_token(); };
  switch (call) {
    case Call::page: return build_import_page(*scope);
    case Call::start: return start_call(*scope, body, stop());
    case Call::preview: return preview_call(*scope, body, stop());
    case Call::review_one: return review_one_call(*scope, body, stop());
    case Call::commit: return commit_call(*scope, body);
    case Call::discard: return discard_call(*scope);
  }
  return std::nullopt;
}

}  // namespace wendro::memory_import
