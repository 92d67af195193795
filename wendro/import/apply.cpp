// Destinations, stored-record reads, fingerprints, evidence and the apply.
#include "wendro/import/apply.hpp"

#include <sstream>

#include <fmt/format.h>

#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/import/files.hpp"
#include "wendro/import/journal.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/record/saved_session.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::memory_import {

namespace {
// Upper limits for one record, one folder listing, the summed contents of a folder and one session
// file. Readers ask for one more than the limit to tell full from too large: a record of 65,536
// bytes passes, and one of 65,537 fails.
constexpr std::uint64_t kRecordBytes = 65'536;
constexpr std::uint64_t kFolderEntries = 4096;
constexpr std::uint64_t kContentBytes = 524'288;
constexpr std::uint64_t kSessionBytes = 8'388'608;

// Keeps what stands before the first colon, so "a:b" gives "a". Without a colon the whole role is
// returned.
std::string plain_role_of(const std::string& role) { return role.substr(0, role.find(':')); }
}  // namespace

// The path is relative to the data directory. Drafts that need evidence go to
// learning/<project>/<role>, or learning/_ without a project; the others go to memory/<project> or
// memory/_. The project is checked first because it becomes a folder name.
Result<fs::path> import_destination_dir(const Draft& draft) {
  if (draft.project && !is_plain_file_name(*draft.project)) return fail("invalid record id");
  if (draft.verify_evidence) {
    if (!draft.project) return fs::path("learning") / "_";
    if (!draft.lesson) return fail("missing record");
    std::string role = plain_role_of(draft.lesson->role);
    // The role names a folder: it must be one plain name like the project.
    if (!is_plain_file_name(role)) return fail("invalid record id");
    return fs::path("learning") / *draft.project / role;
  }
  return fs::path("memory") / (draft.project ? *draft.project : std::string("_"));
}

// Without evidence to verify, the file name depends only on project and id, so a changed text of
// the same passage lands on the same file. Project "demo" with id "7" hashes "demo:7"; without a
// project it is "_:7".
Result<fs::path> import_record_path(const Draft& draft) {
  if (draft.verify_evidence && !draft.lesson) return fail("missing native record");
  std::string stem = draft.verify_evidence
                         ? memory::lesson_file_stem(*draft.lesson)
                         : "import-" + sha256::hex_digest((draft.project ? *draft.project : "_") + ":" + draft.id);
  if (!is_plain_file_name(stem)) return fail("invalid record id");
  auto dir = import_destination_dir(draft);
  if (!dir) return fail(dir.error());
  return *dir / (stem + ".md");
}

// An empty optional means that there is no record to compare with. A missing file gives that in
// both modes; a file that is not a record gives it only when `strict` is false. A record that
// fails to parse is an error either way.
Result<std::optional<memory::Lesson>> read_stored_record(const fs::path& base, const fs::path& relative, bool strict) {
  const fs::path shown = base / relative;
  // A system error names the file it met, so that the person can go and look.
  const std::string reading = "Could not read " + shown.string();
  auto opened = open_without_links(base, relative);
  if (!opened) {
    if (opened.error().kind == OpenFailure::Kind::not_found) return std::optional<memory::Lesson>{};
    return fail(Error(opened.error().message()).context(reading));
  }
  // The facts come from the opened file and not from its path, so the file that is checked is the
  // one that is read.
  auto facts = file_facts(*opened);
  if (!facts) return fail(std::move(facts.error()).context(reading));
  if (facts->kind != FileKind::regular) return fail("Not a regular stored record");
  auto text = read_bounded_text(*opened, kRecordBytes + 1);
  if (!text) return fail(std::move(text.error()).context(reading));
  if (text->size() > kRecordBytes) return fail("Stored record exceeds the comparison budget");
  auto parsed = memory::parse_lesson_file(*text);
  if (!parsed) return fail(fmt::format("Cannot compare stored memory {}: {}", shown.string(), parsed.error().to_string()));
  if (!*parsed) {
    if (strict) return fail(fmt::format("Import destination already contains a non-record file: {}", shown.string()));
    return std::optional<memory::Lesson>{};
  }
  return std::move(*parsed);
}

// No record has no fingerprint, so comparing two optionals also covers a file that appeared or
// vanished. The hashed text has the form [lesson,{"key":"value"}]; changing that form would make
// every fingerprint saved in a draft differ from a new one.
std::optional<std::string> fingerprint_stored_record(const std::optional<memory::Lesson>& record) {
  if (!record) return std::nullopt;
  std::string text = "[" + memory::serialize_lesson(*record) + ",{";
  bool first = true;
  for (const auto& [key, value] : record->extra) {
    if (!first) text += ',';
    first = false;
    append_compact_json_string(text, key);
    text += ':';
    append_compact_json_string(text, value);
  }
  text += "}]";
  return sha256::hex_digest(text);
}

// A missing folder is an empty list. The entry limit counts all that the folder holds, not just
// its records.
Result<std::vector<DestinationRecord>> list_destination_records(const fs::path& base, const fs::path& relative) {
  std::vector<DestinationRecord> out;
  const std::string listing = "Could not list " + (base / relative).string();
  auto opened = open_without_links(base, relative, true);
  if (!opened) {
    if (opened.error().kind == OpenFailure::Kind::not_found) return out;
    return fail(Error(opened.error().message()).context(listing));
  }
  auto entries = list_open_folder(std::move(*opened), kFolderEntries + 1);
  if (!entries) return fail(std::move(entries.error()).context(listing));
  if (entries->size() > kFolderEntries) return fail("Too many destination records to compare");
  std::uint64_t sum = 0;
  for (const auto& entry : *entries) {
    // Fails rather than skips, since a skipped entry could be the duplicate that the caller is
    // looking for.
    if (entry.unreadable) return fail("unreadable destination entry");
    if (entry.kind != FileKind::regular) continue;
    // The last dot decides, so "a.b.md" is read and "notes.md.bak" is not.
    auto dot = entry.name.rfind('.');
    if (dot == std::string::npos || entry.name.substr(dot + 1) != "md") continue;
    // Not strict, so a stray .md file that is no record is passed over and does not block the
    // import. A broken or oversized one still stops the listing.
    auto record = read_stored_record(base, relative / entry.name, false);
    if (!record) return fail(record.error());
    if (!*record) continue;
    sum += (*record)->content.size();
    if (sum > kContentBytes) return fail("Destination exceeds comparison budget");
    out.push_back({relative / entry.name, std::move(**record)});
  }
  return out;
}

// The target is left out because the caller has already compared that file itself. The contents
// must match exactly.
bool content_already_stored(const std::vector<DestinationRecord>& records, const fs::path& target,
                            const std::string& content) {
  for (const auto& r : records)
    if (r.relative != target && r.lesson.content == content) return true;
  return false;
}

namespace {

// Accepts digits with an optional leading plus. Zero is refused because messages are counted from
// 1.
std::optional<std::uint64_t> message_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. At 1844674407370955161 a next digit of 5
    // still fits and gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

// Checks that the session a lesson cites still holds what the lesson rests on. Every failure,
// including an unreadable file, is a plain false. The first entry that has the form of a message
// link decides; later links are not tried.
bool verify_lesson_evidence(const memory::Lesson& lesson) {
  constexpr std::string_view prefix = "session://";
  constexpr std::string_view marker = "/message/";
  const std::string* link = nullptr;
  for (const auto& entry : lesson.evidence) {
    if (entry.size() < prefix.size() || !entry.starts_with(prefix)) continue;
    if (entry.find(marker, prefix.size()) == std::string::npos) continue;
    link = &entry;
    break;
  }
  if (!link) return false;
  std::string_view rest = std::string_view(*link).substr(prefix.size());
  auto cut = rest.find(marker);
  std::string session_id(rest.substr(0, cut));
  auto number = message_number(rest.substr(cut + marker.size()));
  // The id becomes part of a file name below, so it must be one plain name.
  if (!number || !is_plain_file_name(session_id)) return false;
  if (lesson.user_rule && lesson.user_rule->session != session_id) return false;
  auto base = canonical_data_dir();
  if (!base) return false;
  auto opened = open_without_links(*base, fs::path("sessions") / (session_id + ".json"));
  if (!opened) return false;
  auto facts = file_facts(*opened);
  // The size is tested before reading, and the read is bounded as well because the file can grow
  // in between.
  if (!facts || facts->kind != FileKind::regular || facts->size > kSessionBytes) return false;
  auto text = read_bounded_text(*opened, kSessionBytes + 1);
  if (!text || text->size() > kSessionBytes) return false;
  // Only what the check needs is read: a damaged part of the record that
  // holds no message (its turn state, its accounting) fails no link.
  std::istringstream stream(std::move(*text));
  auto session = record::read_saved_session(stream);
  if (!session) return false;
  // The session must agree with the lesson on name, role and project, so a link to another role's
  // session proves nothing.
  if (session->info.name != session_id || session->info.role != lesson.role || session->project != lesson.project)
    return false;
  // The number is at least 1 here, so the subtraction cannot wrap: message 3 is element 2.
  if (*number > session->messages.size()) return false;
  const auto& message = session->messages[*number - 1];
  // Without a user rule, a user request or a tool message is enough if it contains the whole
  // lesson text word for word.
  if (!lesson.user_rule) {
    if (!session::is_user_request_message(message) && message.role != "tool") return false;
    return message.content.find(lesson.content) != std::string::npos;
  }
  // A user rule asks for more: an interactive session, where an absent flag counts as not
  // interactive, a message from the user, the same message id or digest, and the quoted words in
  // it.
  if (!session->interactive.value_or(false) || !session::is_user_request_message(message)) return false;
  if (session::message_id_or_digest(message) != lesson.user_rule->message_id) return false;
  return message.content.find(lesson.user_rule->quote) != std::string::npos;
}

// Runs all its checks before the single write at the end, so each refusal leaves the stored memory
// as it was. Success is "saved", or "already present" when nothing had to be written.
Result<std::string> apply_import_draft(const Draft& draft, const std::vector<SourcePassage>& entries) {
  bool found = false;
  // The passage must still exist with the revision that was reviewed.
  for (const auto& entry : entries)
    if (entry.id == draft.id && source_matches_revision(entry, draft.revision)) {
      found = true;
      break;
    }
  if (!found) return fail("Source changed; review it again.");
  if (!draft.lesson) return fail("Not an importable proposal");
  if (draft.verify_evidence && !verify_lesson_evidence(*draft.lesson))
    return fail("Original evidence changed; review it again.");
  auto target = import_record_path(draft);
  if (!target) return fail(target.error());
  auto base = canonical_data_dir();
  if (!base) return fail(base.error());
  // Strict, so that a file at the target which is not a record is reported and not overwritten.
  auto stored = read_stored_record(*base, *target, true);
  if (!stored) return fail(stored.error());
  // Comes before the fingerprint test on purpose: the draft's fingerprint dates from before the
  // import, so applying the same draft again would otherwise be refused as a changed memory.
  if (*stored && (*stored)->content == draft.lesson->content) {
    auto it = (*stored)->extra.find("import_revision");
    if (it != (*stored)->extra.end() && it->second == draft.revision) return std::string("already present");
  }
  if (fingerprint_stored_record(*stored) != draft.stored_fingerprint)
    return fail("Stored memory changed; review it again.");
  auto dir = import_destination_dir(draft);
  if (!dir) return fail(dir.error());
  // The same content may sit in the folder under another file name; then no second copy is
  // written.
  auto records = list_destination_records(*base, *dir);
  if (!records) return fail(records.error());
  if (content_already_stored(*records, *target, draft.lesson->content)) return std::string("already present");
  if (auto r = memory::write_lesson_file(*base / *target, *draft.lesson); !r)
    return fail(std::move(r.error()).context("Could not write " + (*base / *target).string()));
  return std::string("saved");
}

}  // namespace wendro::memory_import
